#include "support/NatTestBed.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>

#include "support/ChildProcess.h"
#include "support/ShellCommand.h"

namespace slate::test {

namespace {

std::string quoted(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) line += (line.empty() ? "'" : " '") + arg + "'";
    return line;
}

std::string natRule(NatKind kind) {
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
            return std::string("ip daddr ") + NatTestBed::stunAddresses[1] +
                   " meta l4proto udp masquerade to :40003";
    }
    return "masquerade";
}

}  // namespace

NatTestBed::NatTestBed(NatKind a, NatKind b) {
    static std::atomic<int> counter{0};
    suffix_ = std::to_string(::getpid() % 100000) + "n" + std::to_string(counter++);
    std::vector<std::vector<std::string>> steps;
    auto add = [&](std::vector<std::string> step) { steps.push_back(std::move(step)); };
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
        add(inside(router, {"nft", "add rule ip nat post oifname wan " + natRule(kind)}));
        if (kind == NatKind::hardRegular)
            add(inside(router,
                       {"nft", "add rule ip nat post oifname wan meta l4proto udp masquerade to :40000"}));
        add(inside(router, {"nft", "add rule ip nat post oifname wan masquerade"}));
        // Unsolicited traffic on the WAN side goes nowhere: without this an
        // early probe would open a connection to the router itself and
        // take the port that the host's own mapping needs.
        add(inside(router, {"nft", "add table ip filter"}));
        add(inside(
            router,
            {"nft", "add chain ip filter input { type filter hook input priority 0 ; policy accept ; }"}));
        add(inside(router, {"nft", "add rule ip filter input iifname wan ct state new drop"}));
    }
    for (const auto& step : steps) {
        if (!run(quoted(step))) {
            problem_ = "failed: " + quoted(step);
            break;
        }
    }
}

NatTestBed::~NatTestBed() {
    services_.clear();
    for (const auto& ns : {host('a'), host('b'), nat('a'), nat('b'), internet()})
        run("ip netns del '" + ns + "'");
}

std::vector<std::string> NatTestBed::inside(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> all = {"/usr/sbin/ip", "netns", "exec", name};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

bool NatTestBed::startStunResponders(const std::string& program) {
    for (const char* address : stunAddresses) {
        auto child = std::make_unique<ChildProcess>(
            inside(internet(), {program, "--address", address, "--port", std::to_string(stunPort)}));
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
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

}  // namespace slate::test
