#!/bin/bash
# Remote syslog receivers for the end-to-end tests: a syslog-ng of their own on loopback, with its
# own control socket, pidfile and persist file, writing what arrives to a file.
#   receiver.sh certs DIR                      CA, server certificates and keys for TLS
#   receiver.sh start DIR NAME udp|tcp ADDR PORT    a receiver; DIR/NAME.log gets the messages
#   receiver.sh start DIR NAME tls ADDR PORT CERT   the same over TLS with DIR/CERT.pem and .key
#   receiver.sh start DIR NAME tls-mutual ADDR PORT CERT   TLS that needs a client certificate
#                                              issued by DIR/ca.pem
#   receiver.sh start DIR NAME syslog-PROTO ADDR PORT [CERT]   IETF syslog, octet-
#                                              counted; DIR/NAME.log gets "PROGRAM|MSG|RAW"
#   receiver.sh start DIR NAME record-[syslog-]PROTO ADDR PORT [CERT]   each record as it came,
#                                              one JSON line of host, program and message
#   receiver.sh stop DIR NAME                  ends it by its pidfile (bounded wait)
set -eu -o pipefail

# sign DIR LEAF CA CN SAN: DIR/LEAF.pem and .key, issued by DIR/CA.pem.
sign() {
    local dir=$1 leaf=$2 ca=$3 cn=$4 san=$5
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$cn" \
        -keyout "$dir/$leaf.key" -out "$dir/$leaf.csr" 2>/dev/null
    printf 'subjectAltName=%s\n' "$san" >"$dir/$leaf.ext"
    openssl x509 -req -in "$dir/$leaf.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" \
        -CAcreateserial -days 2 -sha256 -extfile "$dir/$leaf.ext" -out "$dir/$leaf.pem" 2>/dev/null
}

# sign_dated DIR LEAF CA CN SAN START END: as sign, valid from START to END (YYYYMMDDhhmmssZ).
sign_dated() {
    local dir=$1 leaf=$2 ca=$3 cn=$4 san=$5 start=$6 end=$7
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$cn" \
        -keyout "$dir/$leaf.key" -out "$dir/$leaf.csr" 2>/dev/null
    printf 'subjectAltName=%s\n' "$san" >"$dir/$leaf.ext"
    mkdir -p "$dir/$leaf.ca"
    : >"$dir/$leaf.ca/index.txt"
    printf '[ca]\ndefault_ca=d\n[d]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\npolicy=p\ndefault_md=sha256\n[p]\ncommonName=supplied\n' \
        "$dir/$leaf.ca/index.txt" "$dir/$leaf.ca" "$dir/$leaf.ca/serial" >"$dir/$leaf.ca/ca.cnf"
    echo 01 >"$dir/$leaf.ca/serial"
    openssl ca -batch -notext -config "$dir/$leaf.ca/ca.cnf" -cert "$dir/$ca.pem" \
        -keyfile "$dir/$ca.key" -in "$dir/$leaf.csr" -out "$dir/$leaf.pem" -startdate "$start" \
        -enddate "$end" -extfile "$dir/$leaf.ext" 2>/dev/null
}

certs() {
    local dir=$1 ca
    for ca in ca other-ca; do
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -sha256 -subj "/CN=vorn test $ca" \
            -keyout "$dir/$ca.key" -out "$dir/$ca.pem" 2>/dev/null
    done
    sign "$dir" server ca localhost "DNS:localhost,IP:127.0.0.1"
    sign "$dir" server-other-ca other-ca localhost "DNS:localhost,IP:127.0.0.1"
    sign "$dir" server-wrong-name ca elsewhere.invalid "DNS:elsewhere.invalid"
    sign "$dir" client ca client "DNS:client.invalid"
    sign "$dir" client-other-ca other-ca client "DNS:client.invalid"
    sign_dated "$dir" server-expired ca localhost "DNS:localhost,IP:127.0.0.1" \
        20200101000000Z 20200102000000Z
    sign_dated "$dir" server-not-yet-valid ca localhost "DNS:localhost,IP:127.0.0.1" \
        20990101000000Z 20990102000000Z
    chmod 600 "$dir"/*.key
}

start() {
    local dir=$1 name=$2 proto=$3 address=$4 port=$5 cert=${6-} transport driver=network
    local verify=optional-untrusted template="\$MSG\\n" flags=''
    case "$proto" in
    record-*)
        proto=${proto#record-} flags=' keep-hostname(yes)'
        template="\$(format-json host=\$HOST program=\$PROGRAM message=\$MSG)\\n"
        ;;
    esac
    case "$proto" in
    syslog-*)
        proto=${proto#syslog-} driver=syslog
        if [ -z "$flags" ]; then
            flags=' flags(store-raw-message)' template="\$PROGRAM|\$MSG|\$RAWMSG\\n"
        fi
        ;;
    esac
    case "$proto" in
    tls-mutual) proto=tls verify="required-trusted) ca-file(\"$dir/ca.pem\"" ;;
    esac
    transport="transport(\"$proto\")"
    case "$address" in
    *:*) transport+=" ip-protocol(6)" ;;
    esac
    if [ "$proto" = tls ]; then
        transport+=" tls(key-file(\"$dir/$cert.key\") cert-file(\"$dir/$cert.pem\") peer-verify($verify))"
    fi
    # Up to 1,000 messages a wake-up and a wide window: with the defaults (10 and 100) the receiver
    # was the slowest part of the forwarding benchmarks.
    cat >"$dir/$name.conf" <<EOF
@version: 3.38
source s_net { $driver(ip("$address") port($port) $transport$flags log-fetch-limit(1000) log-iw-size(100000)); };
destination d_file { file("$dir/$name.log" template("$template")); };
log { source(s_net); destination(d_file); };
EOF
    syslog-ng --process-mode=background -f "$dir/$name.conf" --control="$dir/$name.ctl" \
        --pidfile="$dir/$name.pid" --persist-file="$dir/$name.persist"
}

stop() {
    local dir=$1 name=$2 pid tries
    pid=$(cat "$dir/$name.pid" 2>/dev/null) || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((tries = 0; tries < 150; tries++)); do
        [ -d "/proc/$pid" ] || return 0
        sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || return 0
    for ((tries = 0; tries < 50; tries++)); do
        [ -d "/proc/$pid" ] || return 0
        sleep 0.02
    done
}

command=$1
shift
"$command" "$@"
