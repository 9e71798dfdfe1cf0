# Sourced: vxt7-flash's completions as each shell offers them, for the build tree's test and the
# package check (each gives the files it has).

# bash: FILE SETUP WORDS...: sources FILE, runs SETUP (bash code, may be empty), then completes
# the last of WORDS as bash splits the line (COMP_WORDBREAKS has '=': --port=x is three words).
complete_bash() {
  bash --norc -c 'source "$0"; eval "$1"; shift
                  COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _vxt7_flash
                  printf "%s\n" "${COMPREPLY[@]}"' "$@"
}

# zsh: FUNCTION_DIR LINE PATTERN: types LINE and a tab into an interactive zsh and prints
# PATTERN when what it shows holds it (a loaded machine may take many seconds to start zsh and
# its completion system).
complete_zsh() {
  timeout 90 zsh -f -c '
    zmodload zsh/zpty
    zpty z zsh -f -i
    zpty -w z "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D; PS1=\"%% \"; unsetopt beep"
    zpty -w -n z "$2"$'"'"'\t'"'"'
    zpty -r z shown "*$3*" && print -r -- "$3"
    zpty -d z' zsh "$@" 2>/dev/null
}

# fish: BIN_DIR COMPLETIONS_DIR LINE: fish loads a command's completions only when the command
# is on PATH.
complete_fish() {
  PATH=$1:$PATH fish --no-config -c "set -p fish_complete_path $2; complete -C '$3'" | cut -f1
}
