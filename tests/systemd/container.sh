#!/bin/bash
# Sourced: a Debian 12 root made with debootstrap once and cached under $cache (keyed by its
# stamp), booted with systemd-nspawn on an overlay of it that ends with the caller, and entered
# with nsenter. The caller sets cache, work (its temporary directory) and, before boot, merged
# (the overlay's mount point); container_network picks the network (default: a private one);
# container_kmsg=yes gives the container's journald the kernel's log, as a host's journald reads it
# (a container has no /dev/kmsg of its own).
# The tier's image is stamp (with image_packages and image_setup): our packages' dependencies,
# syslog-ng for the receiver, and its configuration (tcp on 127.0.0.1:$port).
#   make_image STAMP PACKAGES [SETUP]   SETUP ROOT runs on a new root before it is kept
#   mount_overlay STAMP                 sets merged
#   boot, inside COMMAND..., halt, reboot_container, unmount_overlay
#   await_listener COMMAND...           until COMMAND ss shows a listener on $port
#   link_up BUILD TAG MS LOSS, link_end a link made in the kernel, and its end

# Bumped whenever the image's packages or set-up change: a new stamp makes a new image.
# shellcheck disable=SC2034 # used by the scripts that source this
stamp=bookworm-2
# shellcheck disable=SC2034
image_packages=systemd,systemd-sysv,dbus,syslog-ng-core,openssl,libcpp-httplib0.11,procps,iproute2,util-linux,bsdutils
port=5514

# receiver_conf ADDRESS FILE: a syslog-ng receiver on ADDRESS:$port writing one line a record,
# "PROGRAM|FACILITY|LEVEL|PID|MESSAGE", to FILE.
receiver_conf() {
    cat <<EOF
@version: 3.38
options { keep-hostname(yes); };
source s { network(ip("$1") port($port) transport("tcp") max-connections(10)); };
destination d { file("$2"
    template("\${PROGRAM}|\${FACILITY}|\${LEVEL}|\${PID}|\${MSG}\n")); };
log { source(s); destination(d); flags(flow-control); };
EOF
}

# The receiver's configuration, and the image's own syslog-ng off: the receiver is the only other
# reader.
image_setup() {
    chroot "$1" systemctl mask syslog-ng.service >/dev/null 2>&1
    mkdir -p "$1/etc/receiver"
    receiver_conf 127.0.0.1 /var/tmp/received.log >"$1/etc/receiver/receiver.conf"
}

# make_image STAMP PACKAGES [SETUP]: the cached root of STAMP, made when missing.
make_image() {
    local stamp=$1 packages=$2 setup=${3:-} root new
    root=${cache:?}/$stamp/root
    [ -x "$root/lib/systemd/systemd" ] && return 0
    mkdir -p "$cache/$stamp"
    new=$cache/$stamp/new.$$
    rm -rf "$new"
    mkdir -p "$new"
    debootstrap --variant=minbase --include="$packages" bookworm "$new" \
        http://deb.debian.org/debian >"$cache/$stamp/debootstrap.log" 2>&1 ||
        return 1
    # journald keeps every entry of a burst; no console login competes for the console.
    mkdir -p "$new/etc/systemd/journald.conf.d"
    printf '[Journal]\nRateLimitBurst=0\nStorage=persistent\n' \
        >"$new/etc/systemd/journald.conf.d/test.conf"
    chroot "$new" systemctl mask getty@.service console-getty.service >/dev/null 2>&1 || true
    echo vorn-test >"$new/etc/hostname"
    [ -z "$setup" ] || "$setup" "$new"
    mv "$new" "$root"
}

# mount_overlay STAMP: a fresh writable overlay of STAMP's root at $merged.
mount_overlay() {
    overlays=$((${overlays:-0} + 1))
    local layer=${work:?}/overlay-$overlays
    mkdir -p "$layer/upper" "$layer/work" "$layer/merged"
    mount -t overlay overlay \
        -o "lowerdir=$cache/$1/root,upperdir=$layer/upper,workdir=$layer/work" "$layer/merged" ||
        return 1
    merged=$layer/merged
}

unmount_overlay() {
    [ -n "${merged:-}" ] || return 0
    umount "$merged" 2>/dev/null || true
    merged=
}

# boot: starts the container on the overlay, in the background; waits for its systemd.
boot() {
    local options=()
    [ -z "${container_kmsg:-}" ] || options=(--bind=/dev/kmsg --capability=CAP_SYSLOG)
    systemd-nspawn -D "$merged" -b "${container_network:---private-network}" --register=no \
        --keep-unit --console=passive "${options[@]}" </dev/null >>"$work/nspawn.log" 2>&1 &
    nspawn_pid=$!
    local waited=0 state
    leader=
    while [ "$waited" -lt 60 ]; do
        leader=$(pgrep -P "$nspawn_pid" | head -n 1 || true)
        if [ -n "$leader" ]; then
            state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
            case "$state" in running | degraded) return 0 ;; esac
        fi
        sleep 0.5
        waited=$((waited + 1))
    done
    return 1
}

# await_listener COMMAND...: until `COMMAND ss -ltn` shows a listener on $port (at most 10 s);
# COMMAND runs ss where the listener is (inside, or ip netns exec NAMESPACE).
await_listener() {
    local waited=0
    while ! "$@" ss -ltn | grep -q ":$port " && [ "$waited" -lt 40 ]; do
        sleep 0.25
        waited=$((waited + 1))
    done
}

# link_up BUILD TAG MS LOSS: a link made in the kernel (BUILD/tests/e2e/kernel_link), MS each way
# and LOSS % of the frames lost, held until link_end (it ends at its stdin's end, fd 7 here):
# sets near and far (the namespaces' names under /run/netns) and far_address. Children started
# later close fd 7 (7>&-) or end before link_end.
link_up() {
    mkfifo "$work/link.hold"
    "$1/tests/e2e/kernel_link" "$2" "$work" "$3" "$3" "$4" <"$work/link.hold" \
        >"$work/link.names" 2>"$work/link.err" 9>&- &
    link_pid=$!
    exec 7>"$work/link.hold"
    local waited=0
    while [ ! -s "$work/link.names" ] && kill -0 "$link_pid" 2>/dev/null && [ "$waited" -lt 120 ]; do
        sleep 0.25
        waited=$((waited + 1))
    done
    # shellcheck disable=SC2034 # used by the scripts that source this
    read -r near far far_address <"$work/link.names"
}

link_end() {
    [ -n "${link_pid:-}" ] || return 0
    exec 7>&-
    wait "$link_pid" 2>/dev/null || true
    link_pid=
}

# inside COMMAND...: runs in the container as root, with its environment.
inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}

halt() {
    [ -n "${nspawn_pid:-}" ] || return 0
    kill "$nspawn_pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$waited" -lt 60 ]; do
        sleep 0.5
        waited=$((waited + 1))
    done
    kill -9 "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=
}

# reboot_container: systemctl reboot inside; nspawn ends, and the same root boots again.
reboot_container() {
    inside systemctl reboot >/dev/null 2>&1 || true
    local waited=0
    while kill -0 "$nspawn_pid" 2>/dev/null && [ "$waited" -lt 60 ]; do
        sleep 0.5
        waited=$((waited + 1))
    done
    wait "$nspawn_pid" 2>/dev/null || true
    boot
}
