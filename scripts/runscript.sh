#!/bin/sh
# The forwarding service: a private syslog-ng that takes the host's local log socket and sends
# what passes the saved filters to the saved server. A logger that already listened at the log
# socket keeps getting every message while the forwarder runs, and gets its path back when the
# forwarder ends.
#   runscript.sh start     make the forwarder match the settings file (off: none runs)
#   runscript.sh stop      end the forwarder and give the log socket back
#   runscript.sh restart   apply the settings file again, even when they did not change
#   runscript.sh status    one line on the forwarder; exit 0 running, 3 stopped, 4 unknown
#
# Where systemd runs, start, stop and restart go through the unit vorn-syslogclient.service
# (which runs this script itself), so that the unit's state and the forwarder agree.
# The helper beside this script makes every decision; the defaults file
# ($VORN_SYSLOGCLIENT_DEFAULTS, else /etc/default/vorn-syslogclient) is parsed there, never
# sourced.
set -eu
# The caller's PATH decides nothing here.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

if [ "$#" -ne 1 ]; then
    echo "usage: $0 start|stop|restart|status" >&2
    exit 2
fi
# No child of its own unless the script was reached through a link: a caller that ignores
# SIGCHLD would take its status.
here=$0
[ ! -L "$here" ] || here=$(readlink -f -- "$here")
case "$here" in
*/*) here=${here%/*} ;;
*) here=. ;;
esac
exec "$here/vornsyslogclient-helper" forward "$1"
