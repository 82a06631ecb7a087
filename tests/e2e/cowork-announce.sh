#!/usr/bin/env bash
# Daemons for the cowork announcement test, started inside the test
# process's own network and mount namespaces (the test program makes both
# before main; this script runs as its child and so shares them):
#
#   start DIR   a veth pair 10.215.x.1/24 in the namespace, a private /run
#               (tmpfs) with a system bus and avahi-daemon announcing on the
#               veth only; their process ids are written to DIR/pids.
#   stop DIR    stops them, removes the veth pair and unmounts /run.
#
# Nothing reaches the machine's own network, bus or /run. The daemons keep
# the lock on announcement tests until they stop.
#
# exit 0 done, 1 failed, 77 cannot run here
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

log() { echo "cowork-announce: $*" >&2; }
die() { log "FAIL: $*"; exit 1; }

[ $# -eq 2 ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
action=$1
tmp=$2
veth=scw$$
vpeer=scx$$

if [ "$action" = stop ]; then
    if [ -f "$tmp/pids" ]; then
        while read -r p; do kill "$p" 2>/dev/null || true; done <"$tmp/pids"
    fi
    if [ -f "$tmp/veth" ]; then ip link del "$(cat "$tmp/veth")" 2>/dev/null || true; fi
    umount -l /run 2>/dev/null || true
    exit 0
fi

# shellcheck source-path=SCRIPTDIR source=../support/netns-avahi-lib.sh
source "$here/../support/netns-avahi-lib.sh"
require_root_and_tools ip mount dbus-daemon avahi-daemon avahi-browse perl

ip link add "$veth" type veth peer name "$vpeer" || { log "skip: no veth support"; exit 77; }
echo "$veth" >"$tmp/veth"
ip addr add "10.215.$(($$ % 250)).1/24" dev "$veth"
ip link set "$veth" up
ip link set "$vpeer" up

private_run "$tmp"
write_avahi_conf "$tmp" slate-cowork-test "$veth"
start_dbus "$tmp"
start_avahi "$tmp"
printf '%s\n' "${pids[@]}" >"$tmp/pids"
wait_for "Server startup complete" 30 "$tmp/avahi.log" || die "avahi did not start: $(cat "$tmp/avahi.log")"
log "daemons running"
