#!/usr/bin/env bash
# The receiver program's announcement, end to end, confined to a network
# namespace made for this run and removed afterwards:
#
#   namespace "slate-recv-<pid>": receiver, dbus-daemon, avahi-daemon,
#   avahi-browse and the sample host, on a veth link 10.214.x.1/24 whose
#   other end stays in the namespace too.
#
# The daemons see only the veth (allow-interfaces) and a private system bus
# mounted over /run inside the namespace, so nothing reaches the machine's
# own network or bus. Checked: without a daemon the listener runs and the log
# says the announcement is unavailable; once the daemons run, avahi-browse
# resolves the service on port 9000 with the TXT keys id, ready, connectV,
# connectHost and connectNonce; the sample host dials the announced address
# and completes the handshake; SIGTERM stops the receiver cleanly.
#
# usage: receiver-announce.sh BINARY_DIR     exit 0 pass, 1 fail, 77 cannot run here
set -euo pipefail

service=_slatebeacon._tcp

log() { echo "receiver-announce: $*" >&2; }
die() { log "FAIL: $*"; exit 1; }

# Waits up to $2 seconds until grep -q "$1" "$3" matches.
wait_for() {
    local pattern=$1 seconds=$2 file=$3
    for ((i = 0; i < seconds * 10; i++)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# Processes started inside, stopped by their ids when the inside part ends.
pids=()
stop_all() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

inside() {
    local bin=$1 tmp=$2 veth=$3
    trap stop_all EXIT

    # A private /run for the system bus socket and Avahi's runtime files.
    mount -t tmpfs tmpfs /run
    mkdir -p /run/dbus /run/avahi-daemon

    cat >"$tmp/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    cat >"$tmp/avahi.conf" <<CONF
[server]
host-name=slate-receiver-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=$veth
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

    # 1. No bus and no daemon: the receiver listens, the announcement waits.
    local code host
    code=$("$bin/samplehost" --state "$tmp/host" --print-pairing-code) || die "no pairing code"
    host=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["host"])' "$tmp/host/identity.json")
    "$bin/receiver" --data-dir "$tmp/data" --headless --pair-code "$code" >"$tmp/receiver.log" 2>&1 &
    local receiver_pid=$!
    pids+=("$receiver_pid")
    wait_for "receiver listener stage=ready" 20 "$tmp/receiver.log" || die "listener not ready: $(cat "$tmp/receiver.log")"
    wait_for "announcement unavailable" 20 "$tmp/receiver.log" ||
        die "no log line about the unavailable announcement: $(cat "$tmp/receiver.log")"
    grep -q "status: Listening on :9000" "$tmp/receiver.log" || die "not listening on port 9000"
    log "listening on port 9000, announcement unavailable as expected"

    # 2. Bus and daemon appear: the service is registered and browsable.
    dbus-daemon --config-file="$tmp/dbus.conf" --nofork --nopidfile >"$tmp/dbus.log" 2>&1 &
    pids+=("$!")
    for ((i = 0; i < 50; i++)); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
    avahi-daemon -f "$tmp/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
        >"$tmp/avahi.log" 2>&1 &
    pids+=("$!")
    wait_for "announcement state=registered" 30 "$tmp/receiver.log" ||
        die "not registered after the daemon started: $(cat "$tmp/receiver.log" "$tmp/avahi.log")"

    local line=""
    for ((i = 0; i < 20; i++)); do
        # Parsable output escapes bytes as \DDD; undo that.
        avahi-browse -rpt "$service" 2>/dev/null | perl -pe 's/\\(\d{3})/chr($1)/ge' >"$tmp/browse.txt" || true
        line=$(grep "^=;$veth;IPv4;.*;$service;" "$tmp/browse.txt" | head -n 1 || true)
        [ -n "$line" ] && break
        sleep 0.2
    done
    [ -n "$line" ] || die "avahi-browse does not resolve the service: $(cat "$tmp/browse.txt")"
    log "avahi-browse: $line"
    local address port
    address=$(cut -d';' -f8 <<<"$line")
    port=$(cut -d';' -f9 <<<"$line")
    [ "$port" = 9000 ] || die "announced port $port"
    txt() { grep -o "\"$1=[^\"]*\"" <<<"$line" | sed "s/^\"$1=//; s/\"$//"; }
    local id ready nonce
    id=$(txt id)
    ready=$(txt ready)
    nonce=$(txt connectNonce)
    [[ "$id" =~ ^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$ ]] || die "TXT id \"$id\""
    [[ "$ready" =~ ^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$ ]] || die "TXT ready \"$ready\""
    [ "$(txt connectV)" = 1 ] || die "TXT connectV \"$(txt connectV)\""
    [ "$(txt connectHost)" = "$host" ] || die "TXT connectHost \"$(txt connectHost)\", the host is $host"
    [[ "$nonce" =~ ^[A-Za-z0-9_-]{43}$ ]] || die "TXT connectNonce \"$nonce\""

    # 3. The host dials the address it found and pairs.
    "$bin/samplehost" --state "$tmp/host" --connect "$address:$port" --seconds 1 --report "$tmp/report.json" \
        >"$tmp/samplehost.log" 2>&1 || die "sample host failed: $(cat "$tmp/samplehost.log")"
    python3 - "$tmp/report.json" "$id" <<'PY' || die "report: $(cat "$tmp/report.json")"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["handshake"] == "ok", report["handshake"]
assert report["hello"]["id"] == sys.argv[2].lower(), report["hello"]["id"]
PY
    log "the sample host paired over $address"

    # 4. SIGTERM ends the receiver cleanly.
    kill -TERM "$receiver_pid"
    wait "$receiver_pid" || die "receiver exited with an error: $(cat "$tmp/receiver.log")"
    grep -q "receiver stopping" "$tmp/receiver.log" || die "no clean stop"
}

if [ "${1:-}" = "--inside" ]; then
    shift
    inside "$@"
    exit 0
fi

# ---------------------------------------------------------------------------
# Outside: make the namespace and the link, run the inside part, clean up.
[ $# -eq 1 ] || { echo "usage: $0 BINARY_DIR" >&2; exit 2; }
bin=$(cd "$1" && pwd)/bin
[ -x "$bin/receiver" ] && [ -x "$bin/samplehost" ] || die "no receiver or samplehost in $bin"
[ "$(id -u)" = 0 ] || { log "skip: needs root to create network namespaces"; exit 77; }
for tool in ip unshare mount dbus-daemon avahi-daemon avahi-browse perl python3; do
    command -v "$tool" >/dev/null || { log "skip: $tool is not installed"; exit 77; }
done

tag=$$
ns=slate-recv-$tag
veth=sra$tag
vpeer=srb$tag
subnet=10.214.$((tag % 250)).
tmp=$(mktemp -d /tmp/slate-receiver-announce.XXXXXX)
export LIBMOUNT_UTAB=$tmp/utab

cleanup() {
    local p
    # Only processes this run started can be inside this namespace.
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$ns" 2>/dev/null || { log "skip: cannot create network namespaces here"; exit 77; }
ip link add "$veth" type veth peer name "$vpeer" || { log "skip: no veth support"; exit 77; }
ip link set "$veth" netns "$ns"
ip link set "$vpeer" netns "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" addr add "${subnet}1/24" dev "$veth"
ip -n "$ns" link set "$veth" up
ip -n "$ns" link set "$vpeer" up

ip netns exec "$ns" unshare --mount --propagation private "$0" --inside "$bin" "$tmp" "$veth"
log "PASS"
