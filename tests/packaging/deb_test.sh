#!/bin/bash
# Builds the Debian packages from the build tree and checks what a Debian admin gets: three
# packages with the files each should hold, libraries and .pc files in the multiarch directory,
# their dependencies, the defaults file as a conffile, the ldconfig trigger, a prerm that stops
# the forwarder, a tool that runs from the unpacked tree, and lintian's verdict: no error, and
# no warning but those the tool package overrides for its fixed script path.
# Usage: deb_test.sh CPACK BUILD_DIR SOURCE_DIR LIBDIR SANDBOX
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

cpack=$1
build=$2
source=$3
libdir=usr/$4
sandbox=$5

if [ "${6-}" = --prerm ]; then
    # Inside the sandbox: the package's prerm, with a run script of our own at the fixed path.
    control=$7
    calls=$8
    printf '#!/bin/sh\necho "$*" >>"%s"\n' "$calls" >/usr/vorn/syslogclient/scripts/runscript.sh
    chmod 755 /usr/vorn/syslogclient/scripts/runscript.sh
    for action in upgrade remove; do
        "$control/prerm" "$action" 0.1.0
    done
    exit 0
fi

# In the build tree, which the sandbox (with a /tmp of its own) sees as well.
make_work_dir "$build" vorn-deb-test

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }

lib_deb=$(find "$work/out" -maxdepth 1 -name 'libvornsyslogclient0_*.deb' -print -quit)
dev_deb=$(find "$work/out" -maxdepth 1 -name 'libvornsyslogclient-dev_*.deb' -print -quit)
tool_deb=$(find "$work/out" -maxdepth 1 -name 'vornsyslogclient_*.deb' -print -quit)
if [ -z "$lib_deb" ] || [ -z "$dev_deb" ] || [ -z "$tool_deb" ]; then
    fail_now "not all three packages were made: $(ls "$work/out")"
fi

# depends DEB PACKAGE...: the package's Depends names each of them.
depends() {
    local deb=$1 field package
    shift
    field=$(dpkg-deb -f "$deb" Depends)
    for package in "$@"; do
        echo "$field" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$package" ||
            fail "$(basename "$deb") Depends lacks $package: $field"
    done
}
depends "$tool_deb" libvornsyslogclient0 syslog-ng-core openssl
# The helper is the test's engine: nothing the product runs needs an interpreter beside sh.
if dpkg-deb -f "$tool_deb" Depends | tr ',' '\n' | grep -q python; then
    fail "$(basename "$tool_deb") still depends on python"
fi
depends "$dev_deb" libvornsyslogclient0

for deb in lib dev tool; do
    eval "file=\$${deb}_deb"
    # shellcheck disable=SC2154 # set by the eval
    dpkg-deb -x "$file" "$work/$deb"
    dpkg-deb -e "$file" "$work/$deb.control"
done

# has PACKAGE PATH...: each path is in that package and in no other.
has() {
    local package=$1 path other
    shift
    for path in "$@"; do
        [ -e "$work/$package/$path" ] || [ -L "$work/$package/$path" ] ||
            fail "$path is not in the $package package"
        for other in lib dev tool; do
            if [ "$other" != "$package" ] && { [ -e "$work/$other/$path" ] || [ -L "$work/$other/$path" ]; }; then
                fail "$path is in the $other package too"
            fi
        done
    done
}
has lib "$libdir/libvornsyslogclient.so.0.1.0" "$libdir/libvornhost.so.0.1.0" \
    usr/share/doc/libvornsyslogclient0/copyright usr/share/doc/libvornsyslogclient0/changelog.gz
has dev usr/include/vornsyslogclient.h usr/include/vornhost.h \
    "$libdir/libvornsyslogclient.so" "$libdir/libvornhost.so" \
    "$libdir/pkgconfig/vornsyslogclient.pc" "$libdir/pkgconfig/vornhost.pc" \
    "$libdir/cmake/vornsyslogclient/vornsyslogclientConfig.cmake"
has tool usr/bin/vornsyslogctl usr/share/man/man1/vornsyslogctl.1.gz \
    usr/share/bash-completion/completions/vornsyslogctl etc/default/vorn-syslogclient
# The run script reads the settings through its helper; without it no start can succeed.
has tool usr/lib/systemd/system/vorn-syslogclient.service etc/init.d/vorn-syslogclient \
    usr/vorn/syslogclient/scripts/vornsyslogclient-helper
for script in testscript.sh runscript.sh; do
    if [ -e "$source/scripts/$script" ]; then
        [ -x "$work/tool/usr/vorn/syslogclient/scripts/$script" ] ||
            fail "$script is not in the tool package"
    fi
done
# The scripts source these two; they are never run.
for sourced in syslogclient-common.sh syslogclient-facts.sh; do
    file=$work/tool/usr/vorn/syslogclient/scripts/$sourced
    { [ -f "$file" ] && [ ! -x "$file" ]; } ||
        fail "$sourced is not in the tool package as a file without exec bit"
done
for lib in vornsyslogclient vornhost; do
    [ "$(readlink "$work/lib/$libdir/lib$lib.so.0")" = "lib$lib.so.0.1.0" ] ||
        fail "lib$lib.so.0 is not a link to lib$lib.so.0.1.0"
done
[ ! -e "$work/lib/usr/lib/libvornsyslogclient.so.0" ] || fail "the library is in /usr/lib"
grep -qx 'prefix=/usr' "$work/dev/$libdir/pkgconfig/vornsyslogclient.pc" ||
    fail "vornsyslogclient.pc does not name /usr"
grep -qx "libdir=\${prefix}/$4" "$work/dev/$libdir/pkgconfig/vornsyslogclient.pc" ||
    fail "vornsyslogclient.pc does not name the multiarch directory"

grep -qx 'activate-noawait ldconfig' "$work/lib.control/triggers" || fail "no ldconfig trigger"
[ ! -e "$work/lib.control/postinst" ] || fail "the library package calls ldconfig itself"
grep -qx /etc/default/vorn-syslogclient "$work/tool.control/conffiles" ||
    fail "the defaults file is not a conffile"
! grep -v '^#' "$work/tool/etc/default/vorn-syslogclient" | grep -q . ||
    fail "the shipped defaults file sets something"

LD_LIBRARY_PATH=$work/lib/$libdir "$work/tool/usr/bin/vornsyslogctl" --version >/dev/null ||
    fail "the packaged vornsyslogctl does not run"

# prerm: the forwarder stops on remove, not on upgrade.
status=0
"$sandbox" "$0" "$cpack" "$build" "$source" "$4" "$sandbox" --prerm "$work/tool.control" \
    "$work/calls" || status=$?
if [ "$status" -eq 0 ]; then
    [ "$(cat "$work/calls")" = stop ] || fail "prerm ran the run script as: $(cat "$work/calls")"
elif [ "$status" -ne 77 ]; then
    fail "prerm failed"
fi

if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$lib_deb" "$dev_deb" "$tool_deb" >"$work/lintian" 2>&1 ||
        fail "lintian: $(grep -v 'running with root' "$work/lintian")"
    overrides=$work/tool/usr/share/lintian/overrides/vornsyslogclient
    # Every override is for the fixed script path and says why.
    grep -v '^#' "$overrides" | grep -v '\[usr/vorn/' | grep -q . &&
        fail "an override is not for usr/vorn: $(cat "$overrides")"
    grep -q '^# ' "$overrides" || fail "the overrides do not say why"
else
    echo "lintian is not installed: not run" >&2
fi

finish
