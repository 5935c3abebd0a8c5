# bash completion for tamsellctl: the command's words, then its options; file
# names for its arguments. The commands come from the program's own help (the
# one that is being completed), so the completion never falls behind it.
#
# A help line is "  <words> <arguments and options>  <what it does>": the words
# run up to the first argument ("<saveId>", "[--force]") or to the two spaces
# before the description.

_tamsellctl() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prog=${COMP_WORDS[0]}
  [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
  local help
  help=$("$prog" --help 2>/dev/null) || return 0

  local -a typed=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
  local -a candidates=() cmd
  local line usage i matches
  if [[ ${#typed[@]} -eq 0 && $cur == -* ]]; then
    candidates+=(--help --version)
  fi
  while IFS= read -r line; do
    [[ $line == "  "[a-z]* ]] || continue
    usage=${line#  }
    usage=${usage%%  *}
    read -ra cmd <<<"${usage%%[<[]*}"
    matches=1
    for ((i = 0; i < ${#typed[@]} && i < ${#cmd[@]}; i++)); do
      [[ ${typed[i]} == "${cmd[i]}" ]] || { matches=0; break; }
    done
    [[ $matches == 1 ]] || continue
    if ((${#typed[@]} < ${#cmd[@]})); then
      candidates+=("${cmd[${#typed[@]}]}")
    elif [[ $cur == -* ]]; then
      # This command's options, as its usage names them.
      candidates+=($(grep -oE -- '--[a-z][a-z-]*' <<<"$usage"))
    fi
  done <<<"$help"

  COMPREPLY=()
  if ((${#candidates[@]} > 0)); then
    mapfile -t COMPREPLY < <(compgen -W "${candidates[*]}" -- "$cur" | sort -u)
  fi
}

complete -o default -F _tamsellctl tamsellctl
