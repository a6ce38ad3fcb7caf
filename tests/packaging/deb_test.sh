#!/bin/bash
# Builds the Debian packages from the build tree and checks what a Debian admin gets: three
# packages with the files each should hold, libraries and .pc files in the multiarch directory,
# their dependencies (none that pulls syslog-ng-core into a host with another logger but the
# tool's), the defaults file as a conffile, the settings file's directory, the ldconfig trigger,
# the library's symbols file, shlibs and Multi-Arch, a tool that runs from the unpacked tree, and
# lintian's verdict: no error, no warning but those the tool package overrides for its fixed
# script path, and none of the pedantic and informational tags of a package that debhelper did
# not make. What the maintainer scripts do is deb_lifecycle_test.sh's.
# Usage: deb_test.sh CPACK BUILD_DIR SOURCE_DIR LIBDIR
set -eu -o pipefail

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

cpack=$1
build=$2
source=$3
libdir=usr/$4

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
# Nothing but the tool's package itself brings the tool (and with it syslog-ng-core, which
# removes any other system logger) by default: a developer's host keeps its rsyslog.
for deb in "$lib_deb" "$dev_deb"; do
    for field in Depends Pre-Depends Recommends; do
        dpkg-deb -f "$deb" "$field" | sed 's/[,|]/\n/g' | sed 's/^ *//; s/ .*//' |
            grep -qx -e vornsyslogclient -e syslog-ng-core &&
            fail "$(basename "$deb") $field: $(dpkg-deb -f "$deb" "$field")"
    done
done
[ "$(dpkg-deb -f "$dev_deb" Suggests)" = vornsyslogclient ] ||
    fail "the -dev package does not suggest the tool: $(dpkg-deb -f "$dev_deb" Suggests)"
[ "$(dpkg-deb -f "$lib_deb" Multi-Arch)" = same ] || fail "the library package is not Multi-Arch: same"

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
has dev usr/include/vornsyslogclient.h usr/include/vornsc.h usr/include/vornhost.h \
    "$libdir/libvornsyslogclient.so" "$libdir/libvornhost.so" \
    "$libdir/pkgconfig/vornsyslogclient.pc" "$libdir/pkgconfig/vornhost.pc" \
    "$libdir/cmake/vornsyslogclient/vornsyslogclientConfig.cmake"
has tool usr/bin/vornsyslogctl usr/share/man/man1/vornsyslogctl.1.gz \
    usr/share/bash-completion/completions/vornsyslogctl etc/default/vorn-syslogclient
# The README the reference's maps start from, and the settings page with its man page, which
# names its page of the reference, where it is built.
has tool usr/share/doc/vornsyslogclient/README.md
cmp -s "$work/tool/usr/share/doc/vornsyslogclient/README.md" "$source/README.md" ||
    fail "the packaged README.md is not the source tree's"
if [ -x "$build/webui/vornsyslog-webui" ]; then
    has tool usr/bin/vornsyslog-webui usr/share/man/man1/vornsyslog-webui.1.gz
    # roff's zero-width escapes (\&) taken out.
    gzip -dc "$work/tool/usr/share/man/man1/vornsyslog-webui.1.gz" | sed 's/\\&//g' |
        grep -qF '/usr/share/doc/vornsyslogclient/docs/settings-page.md' ||
        fail "the vornsyslog-webui man page does not name its packaged page of the reference"
fi
# The run script reads the settings through its helper; without it no start can succeed.
has tool usr/lib/systemd/system/vorn-syslogclient.service etc/init.d/vorn-syslogclient \
    usr/vorn/syslogclient/scripts/vornsyslogclient-helper
# The reference, which the settings page's man page names.
for doc in "$source"/docs/*.md; do
    has tool "usr/share/doc/vornsyslogclient/docs/${doc##*/}"
done
for script in testscript.sh runscript.sh; do
    if [ -e "$source/scripts/$script" ]; then
        [ -x "$work/tool/usr/vorn/syslogclient/scripts/$script" ] ||
            fail "$script is not in the tool package"
    fi
done
# Sourced, never run.
facts=$work/tool/usr/vorn/syslogclient/scripts/syslogclient-facts.sh
{ [ -f "$facts" ] && [ ! -x "$facts" ]; } ||
    fail "syslogclient-facts.sh is not in the tool package as a file without exec bit"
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
version=$(dpkg-deb -f "$lib_deb" Version)
for lib in vornsyslogclient vornhost; do
    grep -qx "lib$lib 0 libvornsyslogclient0 (>= $version)" "$work/lib.control/shlibs" ||
        fail "no >= shlibs line for lib$lib: $(cat "$work/lib.control/shlibs")"
done
# The symbols file names every export of both libraries and nothing else; a new export goes
# into cmake/debian/lib/symbols with the version that first has it.
symbols_template=$source/cmake/debian/lib/symbols
if dpkg-gensymbols -plibvornsyslogclient0 -v"$version" -P"$work/lib" \
    -e"$work/lib/$libdir/libvornsyslogclient.so.0.1.0" -e"$work/lib/$libdir/libvornhost.so.0.1.0" \
    -I"$symbols_template" -O"$work/symbols" -c4 >"$work/gensymbols" 2>&1; then
    diff -u <(grep -v '^#' "$symbols_template") "$work/lib.control/symbols" >"$work/symbols.diff" ||
        fail "the package's symbols file is not the template's: $(cat "$work/symbols.diff")"
else
    fail "the libraries' exports differ from $symbols_template: $(cat "$work/gensymbols")"
fi
[ ! -e "$work/lib.control/postinst" ] || fail "the library package calls ldconfig itself"
grep -qx /etc/default/vorn-syslogclient "$work/tool.control/conffiles" ||
    fail "the defaults file is not a conffile"
# vornsyslogctl set saves into it right after install.
{ [ -d "$work/tool/etc/vorn" ] && [ -z "$(ls -A "$work/tool/etc/vorn")" ]; } ||
    fail "the tool package does not hold /etc/vorn as an empty directory"
! grep -v '^#' "$work/tool/etc/default/vorn-syslogclient" | grep -q . ||
    fail "the shipped defaults file sets something"

LD_LIBRARY_PATH=$work/lib/$libdir "$work/tool/usr/bin/vornsyslogctl" --version >/dev/null ||
    fail "the packaged vornsyslogctl does not run"

if command -v lintian >/dev/null; then
    lintian --pedantic --display-info --fail-on error,warning "$lib_deb" "$dev_deb" "$tool_deb" \
        >"$work/lintian" 2>&1 || fail "lintian: $(grep -v 'running with root' "$work/lintian")"
    for tag in hardening-no-bindnow hardening-no-fortify-functions no-symbols-control-file \
        binary-has-unneeded-section systemd-service-file-missing-documentation-key; do
        grep -q " $tag" "$work/lintian" && fail "lintian: $(grep " $tag" "$work/lintian")"
    done
    overrides=$work/tool/usr/share/lintian/overrides/vornsyslogclient
    # Every override is for the fixed script path and says why.
    grep -v '^#' "$overrides" | grep -v '\[usr/vorn/' | grep -q . &&
        fail "an override is not for usr/vorn: $(cat "$overrides")"
    grep -q '^# ' "$overrides" || fail "the overrides do not say why"
else
    echo "lintian is not installed: not run" >&2
fi

finish
