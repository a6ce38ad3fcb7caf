# bash completion for vornsyslogctl
_vornsyslogctl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local command="" word
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        case "$word" in
        -*) ;;
        *)
            command=$word
            break
            ;;
        esac
    done
    local settings="--enable --disable --server --port --transport --tls --ca --facilities --severities"
    local facilities="kern user mail daemon auth syslog lpr news uucp cron authpriv ftp local0 local1 local2 local3 local4 local5 local6 local7"
    local severities="emerg alert crit err warning notice info debug"
    COMPREPLY=()
    case "$prev" in
    --transport)
        mapfile -t COMPREPLY < <(compgen -W "udp tcp" -- "$cur")
        return
        ;;
    --tls)
        mapfile -t COMPREPLY < <(compgen -W "on off" -- "$cur")
        return
        ;;
    --ca)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    --server | --port)
        return
        ;;
    --facilities | --severities)
        # The name after the last comma; the ones before it stay as typed.
        local names=$facilities
        [ "$prev" = --severities ] && names=$severities
        local head=""
        case "$cur" in
        *,*) head=${cur%,*}, ;;
        esac
        mapfile -t COMPREPLY < <(compgen -P "$head" -W "$names" -- "${cur##*,}")
        return
        ;;
    esac
    case "$command" in
    "")
        mapfile -t COMPREPLY < <(compgen -W "show set test service status --help --version" -- "$cur")
        ;;
    show)
        mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$cur")
        [[ $cur == -* ]] || mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
        ;;
    set)
        mapfile -t COMPREPLY < <(compgen -W "$settings --help" -- "$cur")
        [[ $cur == -* ]] || mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
        ;;
    test)
        mapfile -t COMPREPLY < <(compgen -W "$settings --json -v --verbose --help" -- "$cur")
        [[ $cur == -* ]] || mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -- "$cur")
        ;;
    service)
        mapfile -t COMPREPLY < <(compgen -W "start stop restart --json -v --verbose --help" -- "$cur")
        ;;
    status)
        mapfile -t COMPREPLY < <(compgen -W "--json -v --verbose --help" -- "$cur")
        ;;
    esac
}
complete -F _vornsyslogctl vornsyslogctl
