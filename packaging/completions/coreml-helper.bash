# bash completion for coreml-helper (loaded by bash-completion): its options from its
# own --help, or the model folder it may load at start-up.
_coreml_helper() {
    local cur prev words cword
    _init_completion || return
    [[ $cword -gt 1 ]] && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--help -h --version' -- "$cur"))
        return
    fi
    _filedir -d
}
complete -F _coreml_helper coreml-helper
