#!/bin/bash
# Installs the build tree into a staging directory, checks what lands where, then builds and
# runs a consumer program against the installed tree: once through find_package(), once
# through pkg-config.
# The host API's consumers, in C11 and C++, run the same two ways; their live part (tests
# against a receiver) runs in the tests' sandbox, where the staged scripts are put in place.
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
for file in include/vornsyslogclient.h include/vornsc.h include/vornhost.h bin/vornsyslogctl; do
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
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cxxflags" \
    -DCMAKE_PREFIX_PATH="$root" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; exit 1; }
"$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; exit 1; }
ldd "$work/consumer/consumer" | grep -q "$libdir/libvornsyslogclient.so.0" ||
    fail "the find_package() consumer does not load the installed library"
"$work/consumer/consumer" "$work/cmake.conf" || fail "the find_package() consumer failed"
for program in api_consumer_c api_consumer_cpp; do
    LD_LIBRARY_PATH=$libdir "$work/consumer/$program" "$work" >"$work/$program.log" ||
        { cat "$work/$program.log" >&2; fail "the find_package() $program failed"; }
done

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
cc=${CC:-cc}
# shellcheck disable=SC2046,SC2086 # flags are meant to split into words
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $cxxflags "$source/tests/consumer/api_consumer.c" \
    -o "$work/api-c-pc" $(pkg-config --cflags --libs vornsyslogclient vornhost) -lpthread ||
    fail "the C11 consumer does not build with pkg-config's flags"
# shellcheck disable=SC2046,SC2086 # flags are meant to split into words
"$cxx" -std=c++17 $cxxflags "$source/tests/consumer/api_consumer.cpp" -o "$work/api-cpp-pc" \
    $(pkg-config --cflags --libs vornsyslogclient vornhost) -lpthread ||
    fail "the C++ host API consumer does not build with pkg-config's flags"
for program in api-c-pc api-cpp-pc; do
    LD_LIBRARY_PATH=$libdir "$work/$program" "$work" >"$work/$program.log" ||
        { cat "$work/$program.log" >&2; fail "the pkg-config $program failed"; }
done

# The live part needs root, the sandbox and a test script that takes its caller's lock. The
# sandbox has a /tmp of its own, so what it runs is copied into the build tree first.
sandbox=$build/tests/support/vorn-sandbox
staged=$stage/usr/vorn/syslogclient/scripts
if [ "$(id -u)" = 0 ] && [ -x "$sandbox" ] && grep -q VORN_TEST_REPORT_FD "$staged/testscript.sh"; then
    live=$(mktemp -d "$build/api-live.XXXXXX")
    cleanup() { rm -rf "$work" "$live"; }
    cp -a "$stage" "$live/stage"
    for program in consumer/api_consumer_c consumer/api_consumer_cpp api-c-pc api-cpp-pc; do
        cp "$work/$program" "$live/"
    done
    LD_LIBRARY_PATH=$live/stage${libdir#"$stage"} "$sandbox" unshare -n \
        "$source/tests/consumer/api_live.sh" "$live/stage/usr/vorn/syslogclient/scripts" \
        "$source/tests/e2e/receiver.sh" "$live" "$live/api_consumer_c" "$live/api_consumer_cpp" \
        "$live/api-c-pc" "$live/api-cpp-pc" >"$work/live.log" 2>&1 ||
        { cat "$work/live.log" >&2; fail "a host API consumer failed its live tests"; }
    grep -q '^ok: test cancelled' "$work/live.log" || fail "the live tests did not run"
else
    echo "host API consumers: live tests left out (not root, no sandbox, or an older test script)"
fi

finish
