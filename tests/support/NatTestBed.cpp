/*
 * Builds the five namespaces of the NAT test bed by collecting ip, sysctl and nft command lines in
 * order, then running them one by one until the first failure, which is kept in problem_. Later
 * calls start child processes inside those namespaces: STUN responders into services_, and
 * natrouters into routers_ for sequential sides only. They also add and read nftables counters on
 * nat a. The destructor stops the routers, drops the services and deletes every namespace. Each
 * bed's names carry a suffix of process id and counter, so beds in parallel programs or one
 * program do not collide.
 */
#include "support/NatTestBed.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <regex>

#include "support/ChildProcess.h"
#include "support/ShellCommand.h"

namespace slate::test {

namespace {

// Single-quotes each argument for the shell, so {"ip", "netns", "add", "nibX"} becomes 'ip'
// 'netns' 'add' 'nibX'.
std::string quoted(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) line += (line.empty() ? "'" : " '") + arg + "'";
    return line;
}

// Returns the kind-specific rule text that follows "oifname wan"; `side` matters only for
// sequential, whose rule names that router's WAN address.
std::string natRule(NatKind kind, char side) {
    switch (kind) {
        case NatKind::portPreserving:
            return "masquerade";
        case NatKind::portRange:
            // A port range needs a transport protocol; other traffic is
            // masqueraded by the plain rule that follows.
            return "meta l4proto { tcp, udp } masquerade to :20000-20999";
        case NatKind::symmetric:
            return "masquerade fully-random";
        case NatKind::hardRegular:
            // UDP to the second service address is caught here first; the rule added for
            // hardRegular right after it sends all other UDP out from 40000.
            return std::string("ip daddr ") + NatTestBed::stunAddresses[1] +
                   " meta l4proto udp masquerade to :40003";
        case NatKind::sequential:
            // The LAN's UDP goes into the natrouter's TUN device, which sends
            // it from the router's own sockets: those keep their ports.
            return "meta l4proto udp ip saddr " + NatTestBed::wanAddress(side) + " accept";
    }
    // Reached only for a value outside the enumeration.
    return "masquerade";
}

constexpr const char* kTun = "natu";
constexpr const char* kUdpTable = "100";

}  // namespace

NatTestBed::NatTestBed(NatKind a, NatKind b) : kinds_{a, b} {
    static std::atomic<int> counter{0};
    // For pid 1234567 and the first bed this gives "34567n0", so the internet namespace becomes
    // "nib34567n0".
    suffix_ = std::to_string(::getpid() % 100000) + "n" + std::to_string(counter++);
    std::vector<std::vector<std::string>> steps;
    auto add = [&](std::vector<std::string> step) { steps.push_back(std::move(step)); };
    // Namespaces come first, because later steps move veth peers into them by name.
    for (const auto& ns : {internet(), nat('a'), nat('b'), host('a'), host('b')})
        add({"ip", "netns", "add", ns});
    add({"ip", "-n", internet(), "link", "set", "lo", "up"});
    add({"ip", "-n", internet(), "link", "add", "br0", "type", "bridge"});
    add({"ip", "-n", internet(), "addr", "add", std::string(stunAddresses[0]) + "/24", "dev", "br0"});
    add({"ip", "-n", internet(), "addr", "add", std::string(stunAddresses[1]) + "/24", "dev", "br0"});
    add({"ip", "-n", internet(), "link", "set", "br0", "up"});
    for (char side : {'a', 'b'}) {
        const std::string lanNet = side == 'a' ? "10.1.0" : "10.2.0";
        const std::string port = std::string("w") + side;
        const std::string router = nat(side);
        // Both routers' WAN ends can be called "wan" because each sits in its own namespace; the
        // internet-side ends "wa" and "wb" hang on the bridge.
        add({"ip", "-n", internet(), "link", "add", port, "type", "veth", "peer", "name", "wan", "netns",
             router});
        add({"ip", "-n", internet(), "link", "set", port, "master", "br0"});
        add({"ip", "-n", internet(), "link", "set", port, "up"});
        add({"ip", "-n", router, "link", "set", "lo", "up"});
        add({"ip", "-n", router, "addr", "add", wanAddress(side) + "/24", "dev", "wan"});
        add({"ip", "-n", router, "link", "set", "wan", "up"});
        add({"ip", "-n", router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns",
             host(side)});
        add({"ip", "-n", router, "addr", "add", lanNet + ".1/24", "dev", "lan"});
        add({"ip", "-n", router, "link", "set", "lan", "up"});
        add({"ip", "-n", host(side), "link", "set", "lo", "up"});
        add({"ip", "-n", host(side), "addr", "add", lanAddress(side) + "/24", "dev", "eth0"});
        add({"ip", "-n", host(side), "link", "set", "eth0", "up"});
        add({"ip", "-n", host(side), "route", "add", "default", "via", lanNet + ".1"});
        add(inside(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
        add(inside(router, {"nft", "add table ip nat"}));
        add(inside(router, {"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"}));
        const NatKind kind = side == 'a' ? a : b;
        // nft tries postrouting rules in order and the first masquerade wins. The kind's rule
        // comes first, then the 40000 rule for hardRegular, and last the plain masquerade for
        // everything left (non-UDP/TCP for portRange, TCP for sequential).
        add(inside(router, {"nft", "add rule ip nat post oifname wan " + natRule(kind, side)}));
        if (kind == NatKind::hardRegular)
            add(inside(router,
                       {"nft", "add rule ip nat post oifname wan meta l4proto udp masquerade to :40000"}));
        add(inside(router, {"nft", "add rule ip nat post oifname wan masquerade"}));
        if (kind == NatKind::sequential) {
            // The LAN's UDP towards the internet is routed into the TUN
            // device that the natrouter attaches to; replies it writes there
            // are forwarded to the LAN by the main table. UDP to anywhere
            // else (a name server, the other LAN's private addresses) stays
            // with the kernel, which answers "unreachable" at once, so that
            // the hosts' resolvers and checks give up as behind the other
            // routers.
            add({"ip", "-n", router, "tuntap", "add", "dev", kTun, "mode", "tun"});
            // Reverse-path filtering would drop the replies the natrouter writes into the TUN
            // device, since their internet sources route out through wan.
            add(inside(router, {"sysctl", "-qw", std::string("net.ipv4.conf.") + kTun + ".rp_filter=0"}));
            add({"ip", "-n", router, "link", "set", kTun, "up"});
            add({"ip", "-n", router, "route", "add", "default", "dev", kTun, "table", kUdpTable});
            add({"ip", "-n", router, "rule", "add", "iif", "lan", "ipproto", "udp", "to", "11.0.0.0/24",
                 "lookup", kUdpTable});
        }
        // Unsolicited traffic on the WAN side goes nowhere: without this an
        // early probe would open a connection to the router itself and
        // take the port that the host's own mapping needs.
        add(inside(router, {"nft", "add table ip filter"}));
        add(inside(
            router,
            {"nft", "add chain ip filter input { type filter hook input priority 0 ; policy accept ; }"}));
        // The hook is input, so forwarded replies that belong to a mapping still reach the LAN.
        add(inside(router, {"nft", "add rule ip filter input iifname wan ct state new drop"}));
    }
    // No rollback happens here: namespaces already made are removed by the destructor.
    for (const auto& step : steps) {
        if (!run(quoted(step))) {
            problem_ = "failed: " + quoted(step);
            break;
        }
    }
}

// Routers go first, then the services; namespaces are deleted hosts first, and a deletion that
// fails is ignored.
NatTestBed::~NatTestBed() {
    for (auto& router : routers_) {
        if (router) router->stop(SIGTERM);
    }
    services_.clear();
    for (const auto& ns : {host('a'), host('b'), nat('a'), nat('b'), internet()})
        run("ip netns del '" + ns + "'");
}

// The ip binary is named by absolute path, so the line works without relying on PATH.
std::vector<std::string> NatTestBed::inside(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> all = {"/usr/sbin/ip", "netns", "exec", name};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool NatTestBed::startStunResponders(const std::string& program) {
    for (const char* address : stunAddresses) {
        auto child = std::make_unique<ChildProcess>(
            inside(internet(), {program, "--address", address, "--port", std::to_string(stunPort)}));
        // On failure this child is dropped as the function returns, while a responder that already
        // started stays in services_.
        if (!child->waitForOutput("ready")) {
            problem_ = "stunresponder on " + std::string(address) + " did not start: " + child->output();
            return false;
        }
        services_.push_back(std::move(child));
    }
    return true;
}

std::vector<std::string> NatTestBed::stunEndpoints() {
    return {std::string(stunAddresses[0]) + ":" + std::to_string(stunPort),
            std::string(stunAddresses[1]) + ":" + std::to_string(stunPort)};
}

// Index 0 is side 'a' and 1 is 'b'. Each natrouter hands out ports from sequentialFirstPort
// upwards in steps of 1.
bool NatTestBed::startNatRouters(const std::string& program) {
    for (int i = 0; i < 2; ++i) {
        if (kinds_[i] != NatKind::sequential) continue;
        const char side = i == 0 ? 'a' : 'b';
        const std::string lanNet = side == 'a' ? "10.1.0.0/24" : "10.2.0.0/24";
        auto child = std::make_unique<ChildProcess>(
            inside(nat(side), {program, "--inside", lanNet, "--tun", kTun, "--outside", wanAddress(side),
                               "--first-port", std::to_string(sequentialFirstPort), "--step", "1"}));
        if (!child->waitForOutput(std::string("ready ") + kTun)) {
            problem_ = "natrouter in " + nat(side) + " did not start: " + child->output();
            return false;
        }
        routers_[i] = std::move(child);
    }
    return true;
}

std::string NatTestBed::natRouterOutput(char side) const {
    // Any side other than 'a' selects router b.
    const auto& router = routers_[side == 'a' ? 0 : 1];
    return router ? router->output() : std::string();
}

bool NatTestBed::waitForNatRouter(char side, const std::string& text) {
    const auto& router = routers_[side == 'a' ? 0 : 1];
    return router && router->waitForOutput(text);
}

// The counters live only on nat a. Priority -300 puts them before connection tracking and NAT, so
// they see the LAN's datagrams with their original addresses and TTL. Counter rules do not stop
// evaluation, so a TTL-7 datagram is counted in both "checks" and "lowttl".
bool NatTestBed::addPunchCounters() {
    const std::string router = nat('a');
    const std::string towardsPeer = "add rule ip punch pre iifname lan ip daddr " + wanAddress('b');
    for (const std::string& rule :
         {std::string("add table ip punch"), std::string("add counter ip punch checks"),
          std::string("add counter ip punch lowttl"),
          std::string("add chain ip punch pre { type filter hook prerouting priority -300 ; }"),
          towardsPeer + " meta l4proto udp counter name checks",
          towardsPeer + " ip ttl 7 meta l4proto udp counter name lowttl"}) {
        if (!run(quoted(inside(router, {"nft", rule})))) {
            problem_ = "failed: nft " + rule;
            return false;
        }
    }
    return true;
}

// Reads nft's listing through a pipe and takes the first "packets N". For "packets 12 bytes 960"
// it returns 12; a failed pipe, a nonzero exit or no match each give -1.
long NatTestBed::count(const std::string& counter) const {
    const std::string command = quoted(inside(nat('a'), {"nft", "list", "counter", "ip", "punch", counter}));
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return -1;
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("packets ([0-9]+)"))) return -1;
    return std::stol(match[1]);
}

bool enterNetworkNamespace(const std::string& name) {
    // ip netns add makes each named namespace a file here, and opening it gives the descriptor
    // setns needs.
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The descriptor is closed whether setns worked or not; setns moves only the calling thread.
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

}  // namespace slate::test
