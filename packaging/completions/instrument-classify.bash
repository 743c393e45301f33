# bash completion for instrument-classify (loaded by bash-completion). The options
# come from the program's own --help; only what each option's value is lives here.
_instrument_classify() {
    local cur prev words cword split
    _init_completion -s || return
    case $prev in
        -m | --model) _filedir -d; return ;;
        --plot) _filedir svg; return ;;
        --audacity) _filedir txt; return ;;
        --files-from | --resume) _filedir; return ;;
        -j | --jobs | --top | --shard) return ;;
    esac
    $split && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        return
    fi
    _filedir
}
complete -F _instrument_classify instrument-classify
