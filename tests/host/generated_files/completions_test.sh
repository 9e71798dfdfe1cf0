#!/usr/bin/env bash
# The completions of vxt7-flash as each shell offers them: the subcommands' own options, the
# values of --format and stats --by, and --port=VALUE completed as --port VALUE. Serial ports
# come from a stand-in for the port lister (bash) or from files made here (fish, zsh read the
# real /dev and would find none on a build machine).
# Usage: completions_test.sh GENERATED_DIR VXT7_FLASH
set -uo pipefail
source "$(dirname "$0")/../../complete_in_shells.sh"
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

bash_complete() {
  complete_bash "$generated/vxt7-flash.bash" '_vxt7_flash_ports() { printf "%s\n" /dev/ttyACM0 /dev/ttyUSB3; }' "$@"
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

zsh_complete() { complete_zsh "$scratch/zsh" "$@"; }
same "zsh: --format" "hex" "$(zsh_complete 'vxt7-flash --format ' 'hex')"
same "zsh: --format=" "hex" "$(zsh_complete 'vxt7-flash --format=' 'hex')"
same "zsh: --json=f" "fw.hex" "$(zsh_complete 'vxt7-flash --json=f' 'fw.hex')"
same "zsh: history --li" "--limit" "$(zsh_complete 'vxt7-flash history --li' '--limit')"
same "zsh: stats --by" "station" "$(zsh_complete 'vxt7-flash stats --by ' 'station')"
same "zsh: serve --s" "--since" "$(zsh_complete 'vxt7-flash serve --s' '--since')"

fish_complete() { complete_fish "$scratch/bin" "$scratch/fish" "$1"; }
same "fish: --format" $'auto\nbin\nhex' "$(fish_complete 'vxt7-flash --format ')"
same "fish: --format=" $'--format=auto\n--format=bin\n--format=hex' "$(fish_complete 'vxt7-flash --format=')"
same "fish: history --li" "--limit" "$(fish_complete 'vxt7-flash history --li')"
same "fish: stats --by=s" "--by=station" "$(fish_complete 'vxt7-flash stats --by=s')"
same "fish: serve --s" "--since" "$(fish_complete 'vxt7-flash serve --s')"

[ $failures = 0 ] && echo "all completions as expected" || echo "$failures failed"
[ $failures = 0 ]
