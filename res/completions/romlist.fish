# SPDX-License-Identifier: Apache-2.0
# fish completion for romlist (share/fish/vendor_completions.d/romlist.fish):
# the options with what each does, and folders, as romlist takes only
# folders.
complete -c romlist -f -a '(__fish_complete_directories)'
complete -c romlist -s n -l dry-run -d 'Show the renames and the list, change nothing'
complete -c romlist -s v -l verbose -d 'Tell each rename and each long name kept'
complete -c romlist -s c -l companions -d 'Rename saves and patches with their ROM'
complete -c romlist -l no-companions -d 'Leave saves and patches under their names'
complete -c romlist -s u -l undo -d 'Give back the last run\'s long names and list'
complete -c romlist -s r -l recursive -d 'Also each folder below that holds a ROM'
complete -c romlist -s h -l help -d 'Show the help and exit'
complete -c romlist -s V -l version -d 'Show the version and exit'
