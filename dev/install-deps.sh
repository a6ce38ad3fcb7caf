#!/bin/sh
# Installs, from Debian's archive, whatever the build, the tests, the packaging checks and the demo
# need and this machine lacks. Needs root when something is missing. It never removes a package:
# syslog-ng-core conflicts with every other system logger, and when installing it would replace
# one, this stops and says so instead. debootstrap and systemd-container make and boot the
# container in which the service is tested under a real systemd.
set -eu

packages="build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev clang-format shellcheck valgrind syslog-ng-core openssl iproute2
util-linux bsdutils libcli11-dev libabsl-dev python3 nlohmann-json3-dev lintian scdoc
gnuplot-nox bash-completion vde2 devscripts libcpp-httplib-dev chromium debootstrap
systemd-container abigail-tools xz-utils nginx wrk"
# nginx: the settings page's browser test puts one of its own (config, pid file and logs in a
# temporary directory, on loopback) in front of the page; wrk: the page's benchmark.

top=$(cd "$(dirname "$0")/.." && pwd)

# The settings page's browser tests drive chromium through playwright-core, pinned by
# tests/webui/package-lock.json and installed beside the tests, never globally.
install_playwright() {
    webui_tests=$top/tests/webui
    if [ ! -f "$webui_tests/node_modules/playwright-core/package.json" ]; then
        echo "Installing playwright-core into $webui_tests/node_modules"
        (cd "$webui_tests" && npm ci --no-audit --no-fund --ignore-scripts)
    fi
}

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $package"
    fi
done
# Node.js may come from elsewhere than Debian's archive (with npm inside): what counts is that
# the commands are there.
command -v node >/dev/null || missing="$missing nodejs"
command -v npm >/dev/null || missing="$missing npm"
if [ -z "$missing" ]; then
    install_playwright
    exit 0
fi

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
install_playwright
