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

here=$(cd "$(dirname "$0")" && pwd)
service=_slatebeacon._tcp

log() { echo "receiver-announce: $*" >&2; }
die() { log "FAIL: $*"; exit 1; }

# shellcheck source-path=SCRIPTDIR source=../support/netns-avahi-lib.sh
source "$here/../support/netns-avahi-lib.sh"

inside() {
    local bin=$1 tmp=$2 veth=$3
    trap stop_all EXIT

    # A private /run for the system bus socket and Avahi's runtime files.
    private_run "$tmp"
    write_avahi_conf "$tmp" slate-receiver-test "$veth"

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
    start_dbus "$tmp"
    start_avahi "$tmp"
    wait_for "announcement state=registered" 30 "$tmp/receiver.log" ||
        die "not registered after the daemon started: $(cat "$tmp/receiver.log" "$tmp/avahi.log")"

    local line=""
    for ((i = 0; i < 20; i++)); do
        browse_service "$service" "$tmp/browse.txt"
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
require_root_and_tools ip unshare mount dbus-daemon avahi-daemon avahi-browse perl python3

tag=$$
ns=slate-recv-$tag
veth=sra$tag
vpeer=srb$tag
subnet=10.214.$((tag % 250)).
make_scratch slate-receiver-announce
trap 'netns_cleanup "$tmp"' EXIT

# Both ends of the link stay in the one namespace.
netns_add "$ns"
netns_link "$ns" "$veth" "$ns" "$vpeer" "${subnet}1/24"

ip netns exec "$ns" unshare --mount --propagation private "$0" --inside "$bin" "$tmp" "$veth"
log "PASS"
