#!/bin/bash
# dev/install-deps.sh against fake dpkg-query and apt-get: it installs only what is missing,
# always with --no-remove, and when apt would remove a package (another system logger that
# syslog-ng-core replaces) it stops with one line naming it and installs nothing.
# Usage: install_deps_test.sh SOURCE_DIR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

source=$1
make_work_dir "${TMPDIR:-/tmp}" vorn-install-deps-test
mkdir "$work/bin"
# dpkg-query: everything is installed but what $MISSING names.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
for package; do :; done
case " $MISSING " in
*" $package "*) echo "unknown ok not-installed" ;;
*) echo "install ok installed" ;;
esac
SH
# apt-get: records its calls; a dry run of an install removes $REMOVES, if set.
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$CALLS"
case " $* " in
*" -s "*)
    [ -z "$REMOVES" ] || echo "Remv $REMOVES [1.0]"
    echo "Inst syslog-ng-core (3.38)"
    ;;
esac
SH
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get"

# missing packages|removed by apt|wanted exit|wanted install call, or the one line of refusal
while IFS='|' read -r missing removes want_status want; do
    : >"$work/calls"
    status=0
    PATH=$work/bin:$PATH MISSING=$missing REMOVES=$removes CALLS=$work/calls \
        "$source/dev/install-deps.sh" >"$work/out" 2>"$work/err" </dev/null || status=$?
    [ "$status" -eq "$want_status" ] ||
        fail "missing '$missing': exit $status, wanted $want_status: $(cat "$work/err")"
    if [ "$want_status" -eq 0 ]; then
        if [ -z "$want" ]; then
            [ ! -s "$work/calls" ] || fail "nothing missing, yet apt-get ran: $(cat "$work/calls")"
        else
            grep -qx -- "$want" "$work/calls" ||
                fail "missing '$missing': no call '$want' in: $(cat "$work/calls")"
        fi
    else
        [ "$(wc -l <"$work/err")" -eq 1 ] || fail "the refusal is not one line: $(cat "$work/err")"
        grep -qF -- "$want" "$work/err" || fail "the refusal lacks '$want': $(cat "$work/err")"
        ! grep -q -- ' -y ' "$work/calls" || fail "apt-get installed after all: $(cat "$work/calls")"
    fi
done <<'CASES'
||0|
scdoc||0|install -y -qq --no-remove --no-install-recommends scdoc
syslog-ng-core lintian||0|install -y -qq --no-remove --no-install-recommends syslog-ng-core lintian
syslog-ng-core|rsyslog|1|would remove rsyslog, since syslog-ng-core replaces any other system logger; to go on, remove rsyslog yourself (apt-get remove rsyslog)
CASES
finish
