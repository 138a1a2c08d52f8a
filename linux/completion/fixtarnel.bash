# bash completion for fixtarnel.
# Needs nothing but bash's own complete and compgen; the bash-completion
# package loads it on demand from its completions folder.

# Every option: its names, then what its argument completes to.
#   -       no argument
#   folder  a folder name
#   file    a file or folder name
#   text    an argument left to the user (a pattern, a number)
# [kind] marks an optional argument, which can only follow '=' (--json=FILE).
_fixtarnel_options=(
    '-n --dry-run            -'
    '--move                  folder'
    '-x --one-file-system    -'
    '--exclude-dir           text'
    '--exclude               text'
    '--files-from            file'
    '--files0-from           file'
    '--no-summary            -'
    '-j --jobs               text'
    '--log                   file'
    '--json                  [file]'
    '--silent                -'
    '-z --zero               -'
    '--restart               -'
    '--watch                 -'
    '--smbstatus             file'
    '--write-test-samples    -'
    '--windows-disk          folder'
    '--journal               -'
    '--list-quarantine       folder'
    '--restore               folder'
    '--to                    folder'
    '--all                   -'
    '--milter                text'
    '--milter-action         text'
    '--internal              text'
    '--unchecked             text'
    '--max-message-size      text'
    '--max-depth             text'
    '--max-members           text'
    '--max-decoded           text'
    '--max-seconds           text'
    '-h --help               -'
    '--version               -'
)

# Sets _fixtarnel_pairs to every option name with the kind of its
# argument, "NAME KIND" each.
_fixtarnel_read_table() {
    local record fields name
    _fixtarnel_pairs=()
    for record in "${_fixtarnel_options[@]}"; do
        read -r -a fields <<<"$record"
        for name in "${fields[@]:0:${#fields[@]}-1}"; do
            _fixtarnel_pairs+=("$name ${fields[${#fields[@]} - 1]}")
        done
    done
}

# The kind of option NAME's argument, as in the table above. A long name may
# be cut short as long as only one option starts with it, as for getopt.
_fixtarnel_kind() {
    local pair name kind found='' starts=0
    _fixtarnel_read_table
    for pair in "${_fixtarnel_pairs[@]}"; do
        read -r name kind <<<"$pair"
        if [[ $name == "$1" ]]; then
            printf '%s\n' "$kind"
            return 0
        fi
        if [[ $1 == --?* && $name == "$1"* ]]; then
            found=$kind starts=$((starts + 1))
        fi
    done
    [[ $starts -eq 1 ]] && printf '%s\n' "$found"
}

# Every name that starts with DASHES (- or --), as typed on a command line:
# "--move=" for an option that needs an argument, both "--json" and
# "--json=" for one that may take one.
_fixtarnel_names() {
    local pair name kind
    _fixtarnel_read_table
    for pair in "${_fixtarnel_pairs[@]}"; do
        read -r name kind <<<"$pair"
        if [[ $1 == - && $name == --* ]] || [[ $1 == -- && $name != --* ]]; then
            continue
        fi
        case $kind in
            -) printf '%s\n' "$name" ;;
            \[*\]) printf '%s\n' "$name" "$name=" ;;
            *) if [[ $name == --* ]]; then printf '%s\n' "$name="; else printf '%s\n' "$name"; fi ;;
        esac
    done
}

# WORD as the file name it stands for: compgen matches names, not the
# quoting typed around them ('my dir, "my dir, my\ dir).
_fixtarnel_unquote() {
    local word=$1 name='' i
    case $word in
        \'*) name=${word#\'} ;;
        *)
            [[ $word == \"* ]] && word=${word#\"}
            for ((i = 0; i < ${#word}; i++)); do
                [[ ${word:i:1} == \\ ]] && i=$((i + 1))
                name+=${word:i:1}
            done
            ;;
    esac
    printf '%s' "$name"
}

# Sets COMPREPLY to the names that complete WORD as KIND (folder or
# file), each after PREFIX.
_fixtarnel_complete_names() {
    local kind=$1 word prefix=$3 i
    word=$(_fixtarnel_unquote "$2")
    case $kind in
        folder) mapfile -t COMPREPLY < <(compgen -d -- "$word") ;;
        file) mapfile -t COMPREPLY < <(compgen -f -- "$word") ;;
        *) return ;;
    esac
    # Readline quotes the names and puts a slash after folders.
    compopt -o filenames
    if [[ -n $prefix ]]; then
        for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=$prefix${COMPREPLY[i]}; done
    fi
}

_fixtarnel() {
    COMPREPLY=()
    local cword=$COMP_CWORD
    local cur=${COMP_WORDS[cword]-} prev='' before='' option='' value='' prefix='' kind i
    ((cword >= 1)) && prev=${COMP_WORDS[cword - 1]}
    ((cword >= 2)) && before=${COMP_WORDS[cword - 2]}

    # After "--" every word is a path.
    for ((i = 1; i < cword; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _fixtarnel_complete_names file "$cur" ""
            return 0
        fi
    done

    # An option's argument. With '=' among COMP_WORDBREAKS (bash's default)
    # "--move=DIR" arrives as three words: "--move", "=", "DIR".
    if [[ $cur == = && $prev == --?* ]]; then
        option=$prev
    elif [[ $prev == = && $before == --?* ]]; then
        option=$before value=$cur
    elif [[ $cur == --?*=* ]]; then
        option=${cur%%=*} value=${cur#*=} prefix=${cur%%=*}=
    elif [[ $prev == -?* ]]; then
        # a separate argument: "--move DIR", "-j 4"; never for an optional one
        kind=$(_fixtarnel_kind "$prev")
        if [[ -n $kind && $kind != - && $kind != \[*\] ]]; then
            _fixtarnel_complete_names "$kind" "$cur" ""
            return 0
        fi
    fi
    if [[ -n $option ]]; then
        kind=$(_fixtarnel_kind "$option")
        kind=${kind#\[}
        _fixtarnel_complete_names "${kind%\]}" "$value" "$prefix"
        return 0
    fi

    case $cur in
        --*) mapfile -t COMPREPLY < <(compgen -W "$(_fixtarnel_names --)" -- "$cur") ;;
        -*) mapfile -t COMPREPLY < <(compgen -W "$(_fixtarnel_names -)" -- "$cur") ;;
        *)
            # --write-test-samples writes into a folder; a scan takes files too.
            kind='file'
            for ((i = 1; i < cword; i++)); do
                [[ ${COMP_WORDS[i]} == --write-test-samples ]] && kind=folder
            done
            _fixtarnel_complete_names "$kind" "$cur" ""
            return 0
            ;;
    esac
    # "--move=" wants its argument right after the '='.
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace
    fi
    return 0
}

complete -F _fixtarnel fixtarnel
