#!/bin/bash
# Installs the build tree into a staging directory, checks what lands where, then builds and
# runs a consumer program against the installed tree: once through find_package(), once
# through pkg-config.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR CXX CXXFLAGS GENERATOR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

cmake=$1
build=$2
source=$3
cxx=$4
cxxflags=$5
generator=$6
make_work_dir "${TMPDIR:-/tmp}" vorn-install-test

stage=$work/stage
prefix=/opt/vorn
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
root=$stage$prefix
libdir=$(dirname "$(find "$root" -name libvornsyslogclient.so -print -quit)")

for lib in vornsyslogclient vornhost; do
    [ -L "$libdir/lib$lib.so" ] || fail "lib$lib.so is not a link"
    soname=$(readelf -d "$libdir/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.0" ] || fail "lib$lib.so has SONAME '$soname'"
    [ -f "$libdir/$soname" ] || fail "$soname is not installed"
done
for file in include/vornsyslogclient.h include/vornhost.h bin/vornsyslogctl; do
    [ -e "$root/$file" ] || fail "$file is not installed"
done
for script in testscript.sh runscript.sh; do
    if [ -e "$source/scripts/$script" ]; then
        [ -x "$stage/usr/vorn/syslogclient/scripts/$script" ] || fail "$script is not installed"
    fi
done
LD_LIBRARY_PATH=$libdir "$root/bin/vornsyslogctl" --version >/dev/null ||
    fail "the installed vornsyslogctl does not run"

# find_package()
"$cmake" -S "$source/tests/consumer" -B "$work/consumer" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_PREFIX_PATH="$root" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; exit 1; }
"$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; exit 1; }
ldd "$work/consumer/consumer" | grep -q "$libdir/libvornsyslogclient.so.0" ||
    fail "the find_package() consumer does not load the installed library"
"$work/consumer/consumer" "$work/cmake.conf" || fail "the find_package() consumer failed"

# pkg-config: the files name the prefix; the staging directory is the sysroot.
export PKG_CONFIG_SYSROOT_DIR=$stage
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --variable=prefix vornsyslogclient)" = "$stage$prefix" ] ||
    fail "vornsyslogclient.pc names prefix $(pkg-config --variable=prefix vornsyslogclient)"
# shellcheck disable=SC2046,SC2086 # flags are meant to split into words
"$cxx" -std=c++17 $cxxflags "$source/tests/consumer/main.cpp" -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs vornsyslogclient vornhost) ||
    fail "the consumer does not build with pkg-config's flags"
if [ -x "$work/consumer-pc" ]; then
    LD_LIBRARY_PATH=$libdir "$work/consumer-pc" "$work/pkg-config.conf" ||
        fail "the pkg-config consumer failed"
fi

finish
