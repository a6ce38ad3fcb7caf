#!/bin/bash
# What a Debian admin goes through with the three packages, done with dpkg in a throwaway root: an
# overlay of this host's root (its dpkg database and syslog-ng included) with a private /run,
# /tmp and /dev, in namespaces of its own (mount, pid, network), so nothing reaches the host and
# every process started in it ends with the test. It installs, saves the first settings, starts
# the forwarder, upgrades to a second build with a higher version, removes, installs again,
# removes and purges, checking what the admin would see at each step, and lists what is left.
# The maintainer scripts are also run on their own, with the service managers' commands replaced
# by stand-ins that log their calls, for systemd hosts and for installs into another root.
# Usage: deb_lifecycle_test.sh CPACK BUILD_DIR
set -eu -o pipefail
export LC_ALL=C

# shellcheck source-path=SCRIPTDIR source=../support/shell_test_lib.sh
. "$(dirname "$(readlink -f "$0")")/../support/shell_test_lib.sh"

self=$(readlink -f "$0")
unit=vorn-syslogclient.service
init_script=/etc/init.d/vorn-syslogclient
scripts=/usr/vorn/syslogclient/scripts
run_script=$scripts/runscript.sh
packages=(vornsyslogclient libvornsyslogclient-dev libvornsyslogclient0)

# ---- inside the throwaway root (chroot) ----

# version PACKAGE: its installed version, or nothing.
version() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$1" 2>/dev/null | sed -n 's/^ii  *//p'
}

# forwarder_pid: the pid the run script's status names, or nothing when it does not run.
forwarder_pid() {
    "$run_script" status 2>/dev/null | sed -n 's/^running pid=\([0-9]*\) .*/\1/p'
}

# deleted_executables: every process of this pid namespace that runs a replaced file.
deleted_executables() {
    local exe
    for exe in /proc/[0-9]*/exe; do
        readlink "$exe" 2>/dev/null | grep ' (deleted)$' | sed "s|^|${exe%/exe}: |" || true
    done
}

# generated_units: the units systemd's generator would make from the init scripts at boot.
generated_units() {
    local gen=/tmp/generator
    if [ ! -x /usr/lib/systemd/system-generators/systemd-sysv-generator ]; then
        echo "systemd-sysv-generator is not installed: not run" >&2
        return 0
    fi
    rm -rf "$gen" && mkdir -p "$gen"
    SYSTEMD_LOG_LEVEL=err /usr/lib/systemd/system-generators/systemd-sysv-generator \
        "$gen" "$gen" "$gen" 2>/dev/null || true
    find "$gen" -name "$unit" -printf '%P\n'
    rm -rf "$gen"
}

dpkg_do() {
    dpkg "$@" >>/tmp/dpkg.log 2>&1 || fail_now "dpkg $*: $(tail -n 20 /tmp/dpkg.log)"
}

# clean_root: this root as if the packages had never been there; it is a copy of the host, which
# may have had them.
clean_root() {
    dpkg -P "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf /etc/vorn /var/lib/vorn-syslogclient /etc/default/vorn-syslogclient "$init_script"
}

lifecycle() {
    local v1=$1 v2=$2 pid new_pid package
    dpkg_do -i "$v1"/*.deb
    for package in "${packages[@]}"; do
        [ -n "$(version "$package")" ] || fail "$package is not installed"
    done
    [ -d /etc/vorn ] || fail "/etc/vorn is not there after install"
    [ -x "$init_script" ] || fail "the init script is not executable"
    ls /etc/rc2.d/S[0-9][0-9]vorn-syslogclient >/dev/null 2>&1 ||
        fail "the service is not enabled at boot"
    [ -z "$(forwarder_pid)" ] || fail "the install started the forwarder"
    if command -v hardening-check >/dev/null; then
        # bookworm's C library start files carry no CET marks, so nothing here has them.
        hardening-check --nocfprotection /usr/bin/vornsyslogctl "$scripts/vornsyslogclient-helper" \
            /usr/lib/*/libvornsyslogclient.so.0 /usr/lib/*/libvornhost.so.0 >/tmp/hardening 2>&1 ||
            fail "hardening-check: $(grep -v ': yes' /tmp/hardening)"
    else
        echo "hardening-check (devscripts) is not installed: not run" >&2
    fi

    vornsyslogctl set --enable --server 127.0.0.1 --port 5514 --transport udp >/tmp/set 2>&1 ||
        fail "the first vornsyslogctl set after install: $(cat /tmp/set)"
    [ -f /etc/vorn/syslogclient.conf ] || fail "vornsyslogctl set saved no settings file"
    # The test's own state, which purge removes too.
    vornsyslogctl test >/tmp/connection-test 2>&1 ||
        fail "vornsyslogctl test over UDP: $(cat /tmp/connection-test)"
    script_table "$v1"
    [ -f /etc/vorn/syslogclient.conf ] ||
        fail "the maintainer scripts, installing into another root, removed this root's settings"

    invoke-rc.d vorn-syslogclient start || fail "invoke-rc.d vorn-syslogclient start failed"
    pid=$(forwarder_pid)
    [ -n "$pid" ] || fail_now "the forwarder does not run after start: $("$run_script" status)"

    dpkg_do -i "$v2"/*.deb
    for package in "${packages[@]}"; do
        [ "$(version "$package")" = "$(dpkg-deb -f "$(ls "$v2/${package}_"*.deb)" Version)" ] ||
            fail "$package was not upgraded"
    done
    new_pid=$(forwarder_pid)
    [ -n "$new_pid" ] || fail "the forwarder does not run after the upgrade"
    [ "$new_pid" != "$pid" ] || fail "the upgrade did not restart the forwarder (pid $pid)"
    [ -z "$(deleted_executables)" ] ||
        fail "processes run replaced executables after the upgrade: $(deleted_executables)"
    grep -q '^server_addr="127.0.0.1"$' /etc/vorn/syslogclient.conf ||
        fail "the upgrade lost the settings"

    for round in first second; do
        dpkg_do -r "${packages[@]}"
        if [ -n "$(forwarder_pid)" ] || kill -0 "$new_pid" 2>/dev/null; then
            fail "the forwarder still runs after dpkg -r ($round)"
        fi
        [ "$(dpkg-query -W -f='${db:Status-Abbrev}' vornsyslogclient)" = "rc " ] ||
            fail "vornsyslogclient is not removed with its conffiles kept ($round)"
        # Debian policy: the kept init script stays executable and checks for its program.
        if [ ! -x "$init_script" ]; then
            fail "the init script is not kept executable after dpkg -r ($round)"
        fi
        status=0
        "$init_script" start >/tmp/init 2>&1 || status=$?
        [ "$status" -eq 0 ] || fail "running the init script exits $status after dpkg -r: $(cat /tmp/init)"
        status=0
        sh "$init_script" start >/tmp/init 2>&1 || status=$?
        [ "$status" -eq 0 ] || fail "the init script's start exits $status after dpkg -r: $(cat /tmp/init)"
        status=0
        sh "$init_script" status >/dev/null 2>&1 || status=$?
        [ "$status" -eq 3 ] || fail "the init script's status exits $status after dpkg -r, not 3"
        if [ "$round" = first ]; then
            # Installed again over the kept conffiles: the init script runs again.
            dpkg_do -i "$v2"/*.deb
            [ -x "$init_script" ] || fail "the init script is not executable when installed again"
            if [ -n "$(generated_units)" ]; then
                fail "systemd's generator makes $unit beside the unit"
            fi
        fi
    done

    dpkg_do -P "${packages[@]}"
    for package in "${packages[@]}"; do
        [ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null)" ] ||
            fail "$package is still known to dpkg after purge"
    done
}

# stand_ins DIR: commands that log "NAME ARGS" to DIR/calls and succeed, first on PATH.
stand_ins() {
    local name
    mkdir -p "$1"
    for name in invoke-rc.d update-rc.d deb-systemd-invoke deb-systemd-helper systemctl; do
        printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$name" "$1" >"$1/$name"
        chmod 755 "$1/$name"
    done
}

# script_calls MODE SCRIPT ARGS...: what the package's maintainer script calls, one line each,
# on a host with systemd running ("systemd"), without ("sysv"), or installing into another root
# ("root"). deb-systemd-helper only keeps its own files and is left out.
script_calls() {
    local mode=$1 script=$2 dir=/tmp/stand-ins
    shift 2
    rm -rf "$dir" && stand_ins "$dir"
    if [ "$mode" = systemd ]; then mkdir -p /run/systemd/system; fi
    if [ "$mode" = root ]; then
        mkdir -p /tmp/other-root/etc/init.d
        DPKG_ROOT=/tmp/other-root PATH=$dir:$PATH sh "/tmp/control/$script" "$@" ||
            echo "exit $?"
    else
        PATH=$dir:$PATH sh "/tmp/control/$script" "$@" || echo "exit $?"
    fi
    rm -rf /run/systemd
    grep -v '^deb-systemd-helper ' "$dir/calls" 2>/dev/null || true
}

script_table() {
    local mode script args want got
    rm -rf /tmp/control && dpkg-deb -e "$(ls "$1"/vornsyslogclient_*.deb)" /tmp/control
    # After an install, before the forwarder runs. The stand-ins do nothing, but chmod and rm act:
    # the rows leave out a purge on this root (an older removal's chmod -x is undone).
    [ -x "$init_script" ] || fail_now "no init script in the throwaway root"
    while IFS='|' read -r mode script args want; do
        [ -n "$mode" ] || continue
        # shellcheck disable=SC2086 # the arguments are words
        got=$(script_calls "$mode" "$script" $args | paste -sd ';' -)
        [ "$got" = "$want" ] || fail "$mode: $script $args calls \"$got\", not \"$want\""
    done <<EOF
sysv|postinst|configure|update-rc.d vorn-syslogclient defaults
sysv|postinst|configure 0.1.0|update-rc.d vorn-syslogclient defaults;invoke-rc.d --skip-systemd-native vorn-syslogclient status;invoke-rc.d --skip-systemd-native vorn-syslogclient stop;invoke-rc.d --skip-systemd-native vorn-syslogclient start
sysv|prerm|upgrade 0.1.1|
sysv|prerm|remove|invoke-rc.d --skip-systemd-native vorn-syslogclient stop
systemd|postinst|configure|update-rc.d vorn-syslogclient defaults;systemctl --system daemon-reload;deb-systemd-invoke restart $unit
systemd|postinst|configure 0.1.0|update-rc.d vorn-syslogclient defaults;invoke-rc.d --skip-systemd-native vorn-syslogclient status;invoke-rc.d --skip-systemd-native vorn-syslogclient stop;invoke-rc.d --skip-systemd-native vorn-syslogclient start;systemctl --system daemon-reload;deb-systemd-invoke restart $unit
systemd|prerm|upgrade 0.1.1|
systemd|prerm|remove|deb-systemd-invoke stop $unit;invoke-rc.d --skip-systemd-native vorn-syslogclient stop
systemd|postrm|remove|systemctl --system daemon-reload
root|postinst|configure 0.1.0|
root|prerm|remove|
root|postrm|purge|
EOF
    chmod 755 "$init_script"
}

if [ "${3-}" = --clean-root ]; then
    clean_root
    exit 0
fi
if [ "${3-}" = --in-root ]; then
    lifecycle "$4" "$5"
    finish
    exit 0
fi

# ---- inside the namespaces: the throwaway root ----

if [ "${3-}" = --in-namespace ]; then
    work=$4
    root=$work/root
    ip link set lo up
    mkdir -p "$work/layer" "$root"
    # The upper layer lies outside the lower one (the host's root), on a tmpfs.
    mount -t tmpfs -o mode=755 tmpfs "$work/layer"
    mkdir "$work/layer/upper" "$work/layer/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" \
        "$root"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$root/dev"
    for node in null zero full random urandom tty; do
        : >"$root/dev/$node"
        mount --bind "/dev/$node" "$root/dev/$node"
    done
    ln -s /proc/self/fd "$root/dev/fd"
    mkdir "$root/dev/pts" "$root/dev/shm"
    # This root is a host without systemd in runlevel 2, whose policy lets services start.
    rm -f "$root/usr/sbin/policy-rc.d"
    rm -f "$root/sbin/runlevel"
    printf '#!/bin/sh\necho "N 2"\n' >"$root/sbin/runlevel"
    chmod 755 "$root/sbin/runlevel"
    # The root's /tmp and /run are its own, and the build tree may lie under the host's /tmp:
    # this script and the packages are copied in, and taken out again before the count.
    carried=$root/run/lifecycle
    mkdir "$carried"
    cp -a "$(dirname "$self")/../packaging" "$(dirname "$self")/../support" "$work/v1" "$work/v2" \
        "$carried/"
    inner=/run/lifecycle/packaging/${self##*/}
    chroot "$root" /bin/bash "$inner" "$1" "$2" --clean-root
    # What the root held before, to tell what the packages leave.
    (cd "$root" && find etc usr var opt srv root -xdev 2>/dev/null | sort) >"$work/before"
    status=0
    chroot "$root" /bin/bash "$inner" "$1" "$2" --in-root /run/lifecycle/v1 /run/lifecycle/v2 ||
        status=$?
    rm -rf "$carried"
    # What was written in the root and is still there (the upper layer, less whiteouts; the host
    # may change its own files meanwhile), and ours in its private /run and /tmp.
    { (cd "$work/layer/upper" && find . -mindepth 1 ! -type c | sed 's|^\./||') &&
        (cd "$root" && find run tmp -mindepth 1 -name '*vorn*'); } | sort >"$work/after"
    # dpkg's own records of what it did are no package's leftovers.
    comm -13 "$work/before" "$work/after" |
        grep -v -e '^var/lib/dpkg/' -e '^var/log/' -e '^var/cache/ldconfig/' >"$work/left" || true
    echo "left after purge: $(wc -l <"$work/left") path(s)"
    sed 's|^|  /|' "$work/left"
    [ ! -s "$work/left" ] || { echo "FAIL: the purge left files" >&2; status=1; }
    exit "$status"
fi

# ---- on the host ----

cpack=$1
build=$2
if [ "$(id -u)" -ne 0 ]; then
    echo "needs root: dpkg installs into a throwaway root made with mounts" >&2
    exit 77
fi
for command in unshare chroot ip; do
    command -v "$command" >/dev/null || { echo "$command is not installed" >&2; exit 77; }
done
for package in syslog-ng-core openssl; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' ||
        { echo "$package is not installed here, and the throwaway root is a copy of this host" >&2; exit 77; }
done

make_work_dir "$build" vorn-deb-lifecycle
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/v1" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
version1=$(dpkg-deb -f "$(ls "$work/v1"/vornsyslogclient_*.deb)" Version)
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/v2" \
    -D CPACK_PACKAGE_VERSION="$version1+1" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
rm -rf "$work/v1/_CPack_Packages" "$work/v2/_CPack_Packages"
dpkg --compare-versions "$(dpkg-deb -f "$(ls "$work/v2"/vornsyslogclient_*.deb)" Version)" gt \
    "$version1" || fail_now "the second build's version is not higher"

status=0
unshare --mount --pid --fork --net --propagation private "$self" "$cpack" "$build" \
    --in-namespace "$work" || status=$?
exit "$status"
