#!/bin/bash
# Builds the .deb from the build tree and checks what a packager ships: its dependencies, the
# files and links it holds, a .pc file for /usr, and a tool that runs from the unpacked tree.
# Usage: deb_test.sh CPACK BUILD_DIR SOURCE_DIR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

cpack=$1
build=$2
source=$3
make_work_dir "${TMPDIR:-/tmp}" vorn-deb-test

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
deb=$(find "$work/out" -maxdepth 1 -name 'vornsyslogclient_*.deb' -print -quit)
[ -n "$deb" ] || fail_now "no .deb made"

depends=$(dpkg-deb -f "$deb" Depends)
for package in syslog-ng-core openssl; do
    echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$package" ||
        fail "Depends lacks $package: $depends"
done

dpkg-deb -x "$deb" "$work/root"
root=$work/root
for lib in vornsyslogclient vornhost; do
    [ "$(readlink "$root/usr/lib/lib$lib.so.0")" = "lib$lib.so.0.1.0" ] ||
        fail "lib$lib.so.0 is not a link to lib$lib.so.0.1.0"
    [ -L "$root/usr/lib/lib$lib.so" ] || fail "lib$lib.so is not a link"
done
for file in usr/include/vornsyslogclient.h usr/bin/vornsyslogctl \
    usr/lib/cmake/vornsyslogclient/vornsyslogclientConfig.cmake \
    usr/lib/pkgconfig/vornsyslogclient.pc usr/lib/pkgconfig/vornhost.pc; do
    [ -e "$root/$file" ] || fail "$file is not in the package"
done
for script in testscript.sh runscript.sh; do
    if [ -e "$source/scripts/$script" ]; then
        [ -x "$root/usr/vorn/syslogclient/scripts/$script" ] || fail "$script is not in the package"
    fi
done
grep -qx 'prefix=/usr' "$root/usr/lib/pkgconfig/vornsyslogclient.pc" ||
    fail "vornsyslogclient.pc does not name /usr"
LD_LIBRARY_PATH=$root/usr/lib "$root/usr/bin/vornsyslogctl" --version >/dev/null ||
    fail "the packaged vornsyslogctl does not run"

finish
