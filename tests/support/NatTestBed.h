#pragma once
// A small internet in network namespaces, for tests of NAT traversal:
//
//   host a (10.1.0.2) -- nat a (LAN 10.1.0.1, WAN 11.0.0.2) --+
//                                                              +-- internet (11.0.0.1, 11.0.0.4)
//   host b (10.2.0.2) -- nat b (LAN 10.2.0.1, WAN 11.0.0.3) --+
//
// The "internet" namespace holds a bridge that the two NAT routers' WAN
// sides hang on, and two addresses for services (the STUN responders, a
// relay). Each router translates its LAN out of its WAN with nftables in
// one of several ways and, like a home router, drops new inbound traffic on
// its WAN. The 11.0.0.0/24 addresses count as public IPv4 addresses, which
// punch targets and STUN samples must be; they exist only inside these
// namespaces, which are all removed again on destruction.
//
// Needs root; problem() tells why the set-up failed (empty when it worked).

#include <memory>
#include <string>
#include <vector>

namespace slate::test {

class ChildProcess;

enum class NatKind {
    portPreserving,  // masquerade: a socket keeps its port, one mapping for every destination
    portRange,       // masquerade into 20000-20999: a new port, one mapping for every destination
    symmetric,       // masquerade fully-random: a random port for every destination
    // A regular NAT with a "hard" pattern: UDP towards the second STUN
    // service leaves from port 40003, every other UDP from port 40000, so
    // the two STUN samples differ by 3 (each mapping still serves every
    // destination).
    hardRegular,
    // The user-space router (natrouter) for UDP: every new destination gets
    // the next port from 30000 upwards, and replies come in only from the
    // exact destination of their mapping. TCP is masqueraded as usual.
    sequential,
};

class NatTestBed {
public:
    static constexpr const char* stunAddresses[2] = {"11.0.0.1", "11.0.0.4"};
    static constexpr int stunPort = 3478;

    NatTestBed(NatKind a, NatKind b);
    ~NatTestBed();
    NatTestBed(const NatTestBed&) = delete;
    NatTestBed& operator=(const NatTestBed&) = delete;

    const std::string& problem() const { return problem_; }
    std::string internet() const { return "nib" + suffix_; }
    std::string nat(char side) const { return std::string("nat") + side + suffix_; }
    std::string host(char side) const { return std::string("hst") + side + suffix_; }
    static std::string wanAddress(char side) { return side == 'a' ? "11.0.0.2" : "11.0.0.3"; }
    static std::string lanAddress(char side) { return side == 'a' ? "10.1.0.2" : "10.2.0.2"; }

    // The command line that runs `args` inside namespace `name`.
    static std::vector<std::string> inside(const std::string& name, std::vector<std::string> args);

    // Runs `program` (the stunresponder) on both service addresses of the
    // internet and waits until both listen. False (and problem() set) when
    // either did not come up.
    bool startStunResponders(const std::string& program);
    // "11.0.0.1:3478" and "11.0.0.4:3478".
    static std::vector<std::string> stunEndpoints();

    // Runs `program` (the natrouter) in every router of kind sequential and
    // waits until each is attached to its TUN device; true at once when no
    // router is sequential. False (and problem() set) when one did not come
    // up.
    bool startNatRouters(const std::string& program);
    // What the natrouter of `side` printed so far (its mappings); empty when
    // that side runs none.
    std::string natRouterOutput(char side) const;
    // Whether the natrouter of `side` printed `text` within 20 s.
    bool waitForNatRouter(char side, const std::string& text);
    static constexpr int sequentialFirstPort = 30000;

    // Named nftables counters in prerouting of nat a, for punch tests:
    // "checks" counts UDP datagrams from a's LAN towards b's WAN address,
    // "lowttl" those of them sent with TTL 7. False (and problem() set) when
    // they could not be added.
    bool addPunchCounters();
    // Packets counted so far by a counter of addPunchCounters(); -1 on failure.
    long count(const std::string& counter) const;

private:
    std::string suffix_;
    std::string problem_;
    NatKind kinds_[2];
    std::vector<std::unique_ptr<ChildProcess>> services_;
    std::unique_ptr<ChildProcess> routers_[2];
};

// Moves the calling thread (only it) into network namespace `name`, so that
// sockets it creates from now on live there. False when that failed.
bool enterNetworkNamespace(const std::string& name);

}  // namespace slate::test
