# Shell functions for the announcement tests that run dbus-daemon and
# avahi-daemon in network namespaces made for one run and removed afterwards
# (platform_net/netns-avahi.sh, e2e/receiver-announce.sh). Sourced, not run;
# the sourcing script sets -euo pipefail and defines log and die.

# One announcement test at a time on this machine: two pairs of daemons
# starting and browsing at once under a loaded parallel test run slow each
# other down past their waits. The lock goes away with the sourcing script;
# the scripts' own inner runs inside their namespaces inherit it.
if [ -z "${SLATE_AVAHI_TEST_LOCK:-}" ]; then
    exec 8>/tmp/slate-netns-avahi-tests.lock
    flock 8
    export SLATE_AVAHI_TEST_LOCK=held
fi

# Waits up to $2 seconds until grep -q "$1" "$3" matches.
wait_for() {
    local pattern=$1 seconds=$2 file=$3
    for ((i = 0; i < seconds * 10; i++)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# ---------------------------------------------------------------------------
# Outside: namespaces, links and the scratch folder.

# Exits 77 (cannot run here) unless running as root with every tool named.
require_root_and_tools() {
    [ "$(id -u)" = 0 ] || { log "skip: needs root to create network namespaces"; exit 77; }
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { log "skip: $tool is not installed"; exit 77; }
    done
}

# Makes the scratch folder /tmp/$1.XXXXXX as $tmp. mount(8) keeps its own
# table under /run/mount unless told otherwise, so that goes there too.
make_scratch() {
    tmp=$(mktemp -d "/tmp/$1.XXXXXX")
    export LIBMOUNT_UTAB=$tmp/utab
}

# Namespaces made by netns_add, removed by netns_cleanup.
namespaces=()

# Removes the namespaces, after killing what runs in them, and scratch folder $1.
netns_cleanup() {
    local n p
    for n in "${namespaces[@]}"; do
        # Only processes this run started can be inside these namespaces.
        for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
        ip netns del "$n" 2>/dev/null || true
    done
    rm -rf "$1"
}

# Makes network namespace $1 with its loopback interface up; exits 77 when
# namespaces cannot be made here.
netns_add() {
    ip netns add "$1" 2>/dev/null || { log "skip: cannot create network namespaces here"; exit 77; }
    namespaces+=("$1")
    ip -n "$1" link set lo up
}

# Joins namespaces $1 and $3 by a veth pair: end $2 goes into $1 with
# address $5, end $4 into $3 (which may be $1 again), with address $6 when
# one is given. Both ends come up. Exits 77 without veth support.
netns_link() {
    local ns=$1 veth=$2 peer_ns=$3 vpeer=$4 addr=$5 peer_addr=${6:-}
    ip link add "$veth" type veth peer name "$vpeer" || { log "skip: no veth support"; exit 77; }
    ip link set "$veth" netns "$ns"
    ip link set "$vpeer" netns "$peer_ns"
    ip -n "$ns" addr add "$addr" dev "$veth"
    ip -n "$ns" link set "$veth" up
    [ -z "$peer_addr" ] || ip -n "$peer_ns" addr add "$peer_addr" dev "$vpeer"
    ip -n "$peer_ns" link set "$vpeer" up
}

# ---------------------------------------------------------------------------
# Inside a namespace, in a mount namespace of its own.

# Processes started inside, stopped by their ids when the inside part ends
# (the trap runs after the inside function returned, so the list is global).
pids=()
stop_all() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}

# Mounts a private /run for the system bus socket and Avahi's runtime files.
# With --keep-netns as $2 the namespace handles under /run/netns stay
# reachable (bound through scratch folder $1), for ip netns exec.
private_run() {
    local tmp=$1 keep=${2:-}
    if [ "$keep" = --keep-netns ]; then
        mkdir -p "$tmp/netns-keep"
        mount --rbind /run/netns "$tmp/netns-keep"
    fi
    mount -t tmpfs tmpfs /run
    mkdir -p /run/dbus /run/avahi-daemon
    if [ "$keep" = --keep-netns ]; then
        mkdir -p /run/netns
        mount --rbind "$tmp/netns-keep" /run/netns
    fi
}

# Writes $1/avahi.conf: host name $2, announcing on interface $3 only, IPv4,
# reachable over D-Bus, no wide area or host records; further [server] lines
# come from the remaining arguments.
write_avahi_conf() {
    local tmp=$1 host=$2 veth=$3
    shift 3
    {
        cat <<CONF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$veth
enable-dbus=yes
CONF
        if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi
        cat <<CONF
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
    } >"$tmp/avahi.conf"
}

# Starts a system bus on /run/dbus/system_bus_socket that lets everyone own
# and call everything (config and log in scratch folder $1) and waits up to
# five seconds for its socket.
start_dbus() {
    local tmp=$1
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
    dbus-daemon --config-file="$tmp/dbus.conf" --nofork --nopidfile >"$tmp/dbus.log" 2>&1 &
    pids+=("$!")
    for ((i = 0; i < 50; i++)); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
}

# Starts avahi-daemon on $1/avahi.conf, logging to $1/avahi.log; its process
# id is left in avahi_pid.
start_avahi() {
    local tmp=$1
    avahi-daemon -f "$tmp/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
        >>"$tmp/avahi.log" 2>&1 &
    avahi_pid=$!
    pids+=("$avahi_pid")
}

# Writes what avahi-browse resolves for service type $1 to file $2.
# Parsable output escapes bytes as \DDD (space \032, "#" \035); undo that.
browse_service() {
    timeout 30 avahi-browse -rpt "$1" 2>/dev/null | perl -pe 's/\\(\d{3})/chr($1)/ge' >"$2" || true
}
