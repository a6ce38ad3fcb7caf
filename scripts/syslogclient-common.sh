# shellcheck shell=sh
# The log line of a shell caller beside the scripts, the same that the helper writes for its
# own reasons. The checks of the settings, the daemons and their configuration are the helper's
# (vornsyslogclient-helper). Sourced, never run. The script that sources it has set here to its
# own directory, where the generated facts lie too.

# shellcheck source-path=SCRIPTDIR/../cmake source=syslogclient-facts.sh.in
. "${here:?}/syslogclient-facts.sh"

# vorn_log_err TAG TEXT: one line to the system log at user.err, also on stderr. A missing or
# stuck log listener must not fail or hold the caller. VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET, when
# set, names another log socket, so tests, the tool and the demo can read these lines without the
# host's log.
vorn_log_err() {
    printf '%s: %s\n' "$1" "$2" >&2
    if [ -n "${VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET:-}" ]; then
        timeout -k 1 2 logger -p user.err -t "$1" -u "$VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET" -- "$2" \
            >/dev/null 2>&1 || :
    else
        timeout -k 1 2 logger -p user.err -t "$1" -- "$2" >/dev/null 2>&1 || :
    fi
}

# vorn_shown TEXT: TEXT fit for a log line, every byte but letters, digits and . _ - as '?'.
vorn_shown() {
    printf '%s' "$1" | timeout -k 1 5 tr -c '[:alnum:]._-' '?'
}
