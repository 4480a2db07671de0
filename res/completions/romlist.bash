# SPDX-License-Identifier: Apache-2.0
# bash completion for romlist (share/bash-completion/completions/romlist,
# where bash-completion loads it on first use): the options, short and
# long, a long one from any prefix of its name, and folders, as romlist
# takes only folders. After "--" every word is a folder.
_romlist() {
    local cur=${COMP_WORDS[COMP_CWORD]} i
    local IFS=$'\n'
    local options='--dry-run
--verbose
--companions
--no-companions
--undo
--recursive
--help
--version'
    local short='-n
-v
-c
-u
-r
-h
-V'
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && break
    done
    if ((i == COMP_CWORD)) && [[ $cur == -* ]]; then
        if [[ $cur == - ]]; then
            COMPREPLY=($(compgen -W "$short"$'\n'"$options" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        fi
        return
    fi
    # Folders alone, named as the shell quotes them, with a slash after.
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur"))
}
complete -F _romlist romlist
