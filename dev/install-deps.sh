#!/bin/sh
# Installs, from Debian's archive, whatever the build, the tests and the demo need and this
# machine lacks. Needs root when something is missing.
set -eu

packages="build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev clang-format shellcheck valgrind syslog-ng-core openssl iproute2
util-linux bsdutils libcli11-dev libabsl-dev python3"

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
# shellcheck disable=SC2086 # the list is meant to split into package names
apt-get install -y -qq --no-install-recommends $missing
