#!/bin/sh
# Installs, from Debian's archive, whatever the build, the tests, the packaging checks and the demo
# need and this machine lacks. Needs root when something is missing. It never removes a package:
# syslog-ng-core conflicts with every other system logger, and when installing it would replace
# one, this stops and says so instead.
set -eu

packages="build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev clang-format shellcheck valgrind syslog-ng-core openssl iproute2
util-linux bsdutils libcli11-dev libabsl-dev python3 nlohmann-json3-dev lintian scdoc
gnuplot-nox bash-completion vde2 devscripts"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $package"
    fi
done
[ -n "$missing" ] || exit 0

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# A dry run first: what apt would remove is named, and nothing is changed.
# shellcheck disable=SC2086 # the list is meant to split into package names
removed=$(apt-get install -s -qq --no-install-recommends $missing 2>/dev/null |
    sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' ')
if [ -n "$removed" ]; then
    echo "install-deps.sh: stopped: installing$missing would remove ${removed% }, since" \
        "syslog-ng-core replaces any other system logger; to go on, remove ${removed% } yourself" \
        "(apt-get remove ${removed% }) and run this again" >&2
    exit 1
fi
# shellcheck disable=SC2086
apt-get install -y -qq --no-remove --no-install-recommends $missing
