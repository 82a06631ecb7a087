#!/usr/bin/env bash
# Checks the DNS-SD announcement end to end, confined to network namespaces
# made for this run and removed afterwards:
#
#   namespace "slate-test-<pid>"        namespace "slate-test-<pid>-peer"
#   dbus-daemon + avahi-daemon           mdns-query.py (a host looking for us)
#   net_announce_probe    <-- veth 10.213.x.1/24 <-> 10.213.x.2/24 -->
#
# The daemons see only the veth (allow-interfaces) and a private system bus,
# mounted over /run inside the namespace, so nothing reaches the machine's
# own network or bus. Checked: the announcer reports unavailable without a
# daemon and registers once one appears; avahi-browse and the peer see the
# TXT keys; a TXT change is an in-place update; a taken name is renamed; a
# daemon restart is survived; quitting withdraws the service.
#
# usage: netns-avahi.sh PROBE        exit 0 pass, 1 fail, 77 cannot run here
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
service=_slatebeacon._tcp

log() { echo "netns-avahi: $*" >&2; }
die() { log "FAIL: $*"; exit 1; }

# shellcheck source-path=SCRIPTDIR source=../support/netns-avahi-lib.sh
source "$here/../support/netns-avahi-lib.sh"

# ---------------------------------------------------------------------------
# Inside the announcing namespace, in a mount namespace of its own.
inside() {
    local probe=$1 tmp=$2 veth=$3 peer_ns=$4 peer_addr=$5
    trap stop_all EXIT

    # A private /run: the system bus socket and Avahi's runtime files live
    # there; the namespace handles stay reachable for the peer queries.
    private_run "$tmp" --keep-netns
    write_avahi_conf "$tmp" slate-announce-test "$veth" ratelimit-interval-usec=1000000 ratelimit-burst=1000

    browse() { browse_service "$service" "$tmp/browse.txt"; }
    # The resolved line of instance $1 as avahi-browse prints it.
    browsed() { grep "^=;$veth;IPv4;$1;$service;" "$tmp/browse.txt" || true; }
    peer_query() {
        ip netns exec "$peer_ns" python3 "$here/mdns-query.py" "$peer_addr" "$service" 2 >"$tmp/peer.txt" || true
    }
    peer_line() { grep "^instance $1 port " "$tmp/peer.txt" || true; }
    count() { grep -c -- "$1" "$tmp/probe.log" || true; }

    # 1. No bus and no daemon: the listener runs, the announcement waits.
    mkfifo "$tmp/probe.in"
    "$probe" "Slate Probe" "$service" id=INSTALL-ID ready=READY-1 connectV=1 connectHost=HOST-ID \
        connectNonce=NONCE-1 <"$tmp/probe.in" >"$tmp/probe.log" 2>"$tmp/probe.err" &
    local probe_pid=$!
    pids+=("$probe_pid")
    exec 3>"$tmp/probe.in"
    wait_for "listener ready port=" 10 "$tmp/probe.log" || die "listener not ready"
    wait_for "announcement unavailable name=Slate Probe" 10 "$tmp/probe.log" ||
        die "no unavailable report without a daemon"
    grep -q "unavailable" "$tmp/probe.err" || die "no log line about the unavailable announcement"
    local port
    port=$(sed -n 's/^listener ready port=//p' "$tmp/probe.log")
    log "listener on port $port, announcement unavailable as expected"

    # 2. Bus and daemon appear: the service gets registered.
    start_dbus "$tmp"
    start_avahi "$tmp"
    wait_for "announcement registered name=Slate Probe" 30 "$tmp/probe.log" ||
        die "not registered after the daemon started: $(cat "$tmp/probe.log" "$tmp/avahi.log")"

    browse
    local line
    line=$(browsed "Slate Probe")
    [ -n "$line" ] || die "avahi-browse does not list the service: $(cat "$tmp/browse.txt")"
    [ "$(cut -d';' -f9 <<<"$line")" = "$port" ] || die "wrong port: $line"
    for pair in id=INSTALL-ID ready=READY-1 connectV=1 connectHost=HOST-ID connectNonce=NONCE-1; do
        grep -q "\"$pair\"" <<<"$line" || die "TXT $pair missing: $line"
    done
    log "avahi-browse: $line"

    for ((i = 0; i < 10; i++)); do
        peer_query
        [ -n "$(peer_line "Slate Probe")" ] && break
    done
    line=$(peer_line "Slate Probe")
    [ -n "$line" ] || die "the peer does not see the service: $(cat "$tmp/peer.txt")"
    [[ "$line" == "instance Slate Probe port $port txt "* ]] || die "peer sees a wrong port: $line"
    for pair in id=INSTALL-ID ready=READY-1 connectV=1 connectHost=HOST-ID connectNonce=NONCE-1; do
        grep -q " $pair\( \|$\)" <<<"$line" || die "peer misses TXT $pair: $line"
    done
    log "peer: $line"

    # 3. A new TXT record is an update of the running registration.
    local registering
    registering=$(count "announcement registering")
    echo "txt id=INSTALL-ID ready=READY-2 connectV=1 connectHost=HOST-ID connectNonce=NONCE-2" >&3
    for ((i = 0; i < 50; i++)); do
        browse
        browsed "Slate Probe" | grep -q '"ready=READY-2"' && break
        sleep 0.1
    done
    line=$(browsed "Slate Probe")
    grep -q '"ready=READY-2"' <<<"$line" && grep -q '"connectNonce=NONCE-2"' <<<"$line" ||
        die "TXT update not visible: $line"
    [ "$(count "announcement registering")" = "$registering" ] || die "TXT change registered the service again"
    for ((i = 0; i < 10; i++)); do
        peer_query
        peer_line "Slate Probe" | grep -q " ready=READY-2" && break
    done
    peer_line "Slate Probe" | grep -q " connectNonce=NONCE-2" || die "peer misses the new TXT: $(cat "$tmp/peer.txt")"
    log "TXT updated in place"

    # 4. A name someone else already announces is renamed.
    avahi-publish -s "Slate Clash" "$service" 9 >"$tmp/publish.log" 2>&1 &
    local publish_pid=$!
    pids+=("$publish_pid")
    wait_for "Established" 10 "$tmp/publish.log" || die "avahi-publish did not register"
    echo "name Slate Clash" >&3
    wait_for "announcement registered name=Slate Clash #2" 15 "$tmp/probe.log" ||
        die "no rename on collision: $(cat "$tmp/probe.log")"
    # The withdrawn name leaves the daemon's cache with its goodbye record.
    for ((i = 0; i < 50; i++)); do
        browse
        [ -z "$(browsed "Slate Probe")" ] && break
        sleep 0.1
    done
    browsed "Slate Clash #2" | grep -q '"ready=READY-2"' || die "renamed service not browsable: $(cat "$tmp/browse.txt")"
    [ -z "$(browsed "Slate Probe")" ] || die "the old name is still announced"
    kill "$publish_pid"
    log "renamed to \"Slate Clash #2\""

    # 5. The daemon restarts: unavailable meanwhile, then registered again.
    local unavailable registered
    unavailable=$(count "announcement unavailable")
    registered=$(count "announcement registered")
    kill "$avahi_pid"
    wait "$avahi_pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        [ "$(count "announcement unavailable")" -gt "$unavailable" ] && break
        sleep 0.1
    done
    [ "$(count "announcement unavailable")" -gt "$unavailable" ] || die "daemon loss not reported"
    start_avahi "$tmp"
    for ((i = 0; i < 300; i++)); do
        [ "$(count "announcement registered")" -gt "$registered" ] && break
        sleep 0.1
    done
    [ "$(count "announcement registered")" -gt "$registered" ] || die "not registered after the restart"
    browse
    browsed "Slate Clash #2" | grep -q '"connectNonce=NONCE-2"' || die "service lost in the restart: $(cat "$tmp/browse.txt")"
    log "registered again after a daemon restart"

    # 6. Quitting withdraws the service.
    echo quit >&3
    exec 3>&-
    wait "$probe_pid" || die "probe exited with an error: $(cat "$tmp/probe.err")"
    for ((i = 0; i < 50; i++)); do
        browse
        [ -z "$(browsed "Slate Clash #2")" ] && break
        sleep 0.1
    done
    [ -z "$(browsed "Slate Clash #2")" ] || die "service still announced after the probe quit"
    log "withdrawn on exit"
}

if [ "${1:-}" = "--inside" ]; then
    shift
    inside "$@"
    exit 0
fi

# ---------------------------------------------------------------------------
# Outside: make the namespaces and the link, run the inside part, clean up.
[ $# -eq 1 ] || { echo "usage: $0 PROBE" >&2; exit 2; }
probe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -x "$probe" ] || die "no probe program at $probe"
require_root_and_tools ip unshare mount dbus-daemon avahi-daemon avahi-browse avahi-publish python3

tag=$$
ns=slate-test-$tag
peer=slate-test-$tag-peer
veth=sla$tag
vpeer=slb$tag
subnet=10.213.$((tag % 250)).
make_scratch slate-netns-avahi
trap 'netns_cleanup "$tmp"' EXIT

netns_add "$ns"
netns_add "$peer"
netns_link "$ns" "$veth" "$peer" "$vpeer" "${subnet}1/24" "${subnet}2/24"

ip netns exec "$ns" unshare --mount --propagation private \
    "$0" --inside "$probe" "$tmp" "$veth" "$peer" "${subnet}2"
log "PASS"
