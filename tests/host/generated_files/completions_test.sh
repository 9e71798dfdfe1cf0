#!/usr/bin/env bash
# The completions of vxt7-flash as each shell offers them: the subcommands' own options, the
# values of --format and stats --by, and --port=VALUE completed as --port VALUE. Serial ports
# come from a stand-in for the port lister (bash) or from files made here (fish, zsh read the
# real /dev and would find none on a build machine).
# Usage: completions_test.sh GENERATED_DIR VXT7_FLASH
set -uo pipefail
generated=$(realpath "$1")
flash=$(realpath "$2")
scratch=$(mktemp -d /tmp/vxt7-completions-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
cd "$scratch" && touch fw.hex
mkdir bin fish zsh && ln -s "$flash" bin/vxt7-flash
cp "$generated/vxt7-flash.fish" fish/ && cp "$generated/_vxt7-flash" zsh/

pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; printf '%s\n' "$2" | sed 's/^/     /'; failures=$((failures + 1)); }
same() {  # NAME EXPECTED GOT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3"))"; fi
}

# bash: COMP_WORDS as bash splits the line (COMP_WORDBREAKS has '=': --port=x is three words).
bash_complete() {
  bash --norc -c 'source "$0"; _vxt7_flash_ports() { printf "%s\n" /dev/ttyACM0 /dev/ttyUSB3; }
                  COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _vxt7_flash
                  printf "%s\n" "${COMPREPLY[@]}"' "$generated/vxt7-flash.bash" "$@"
}
ports=$'/dev/ttyACM0\n/dev/ttyUSB3'
same "bash: --port VALUE" "$ports" "$(bash_complete vxt7-flash --port '')"
same "bash: --port= (split at =)" "$ports" "$(bash_complete vxt7-flash --port =)"
same "bash: --port=/dev/ttyU (split at =)" "/dev/ttyUSB3" "$(bash_complete vxt7-flash --port = /dev/ttyU)"
same "bash: --port=/dev/ttyU (one word)" "--port=/dev/ttyUSB3" "$(bash_complete vxt7-flash --port=/dev/ttyU)"
same "bash: doctor --port=" "$ports" "$(bash_complete vxt7-flash doctor --port =)"
same "bash: --format" $'auto\nbin\nhex' "$(bash_complete vxt7-flash --format '')"
same "bash: --format=h" "hex" "$(bash_complete vxt7-flash --format = h)"
same "bash: --json= takes a file" "fw.hex" "$(bash_complete vxt7-flash --json = fw)"
same "bash: history --li" "--limit" "$(bash_complete vxt7-flash history --li)"
same "bash: history --json" "-" "$(bash_complete vxt7-flash history --json '')"
same "bash: history --firmware takes a file" "fw.hex" "$(bash_complete vxt7-flash history --firmware fw)"
same "bash: stats --by" $'firmware\nstation\nday\nresult' "$(bash_complete vxt7-flash stats --by '')"
same "bash: stats --b" "--by" "$(bash_complete vxt7-flash stats --b)"
same "bash: serve --s" "--since" "$(bash_complete vxt7-flash serve --s)"
same "bash: serve takes no file" "" "$(bash_complete vxt7-flash serve f)"
same "bash: --fo" "--format" "$(bash_complete vxt7-flash --fo)"
same "bash: FIRMWARE is a file" "fw.hex" "$(bash_complete vxt7-flash --all fw)"

# zsh: LINE and a tab typed into an interactive zsh; PATTERN is looked for in what it shows (a
# loaded machine may take many seconds to start zsh and its completion system).
zsh_complete() {
  timeout 90 zsh -f -c '
    zmodload zsh/zpty
    zpty z zsh -f -i
    zpty -w z "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D; PS1=\"%% \"; unsetopt beep"
    zpty -w -n z "$2"$'"'"'\t'"'"'
    zpty -r z shown "*$3*" && print -r -- "$3"
    zpty -d z' zsh "$scratch/zsh" "$1" "$2" 2>/dev/null
}
same "zsh: --format" "hex" "$(zsh_complete 'vxt7-flash --format ' 'hex')"
same "zsh: --format=" "hex" "$(zsh_complete 'vxt7-flash --format=' 'hex')"
same "zsh: --json=f" "fw.hex" "$(zsh_complete 'vxt7-flash --json=f' 'fw.hex')"
same "zsh: history --li" "--limit" "$(zsh_complete 'vxt7-flash history --li' '--limit')"
same "zsh: stats --by" "station" "$(zsh_complete 'vxt7-flash stats --by ' 'station')"
same "zsh: serve --s" "--since" "$(zsh_complete 'vxt7-flash serve --s' '--since')"

# fish: it loads a command's completions only when the command is on PATH.
fish_complete() {
  PATH=$scratch/bin:$PATH fish --no-config -c "set -p fish_complete_path $scratch/fish; complete -C '$1'" | cut -f1
}
same "fish: --format" $'auto\nbin\nhex' "$(fish_complete 'vxt7-flash --format ')"
same "fish: --format=" $'--format=auto\n--format=bin\n--format=hex' "$(fish_complete 'vxt7-flash --format=')"
same "fish: history --li" "--limit" "$(fish_complete 'vxt7-flash history --li')"
same "fish: stats --by=s" "--by=station" "$(fish_complete 'vxt7-flash stats --by=s')"
same "fish: serve --s" "--since" "$(fish_complete 'vxt7-flash serve --s')"

[ $failures = 0 ] && echo "all completions as expected" || echo "$failures failed"
[ $failures = 0 ]
