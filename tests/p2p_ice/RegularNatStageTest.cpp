// The regular-NAT punch stage's decisions as tables: which mapped-address
// samples make a NAT regular, easy or hard, when the stage runs and ends;
// which STUN server addresses become entries of the agent's table; and the
// low-TTL send's restore, read-back and poisoning against scripted socket
// calls.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>

#include "p2p/ice/LowTtlSend.h"
#include "p2p/ice/RegularNatStage.h"
#include "p2p/ice/ServerEntries.h"
#include "p2p_ice/LoopbackUdp.h"

using namespace slate::ice;
using namespace std::chrono_literals;

namespace {

// Parses host and port and dereferences the result without a check, so every host in these tables
// must be a literal that Address::parse accepts.
Address at(const char* host, uint16_t port) { return *Address::parse(host, port); }

// One row: the mapped-address samples, fed to the stage in order, and the stage that stageFor
// should give for the first qualifying check after them.
struct SampleCase {
    const char* name;
    std::vector<Address> samples;
    PunchStage expected;  // for a qualifying check right after the samples
};

}  // namespace

// The rows show the rule. All ports equal gives easy. A spread of 1 to 5 across all samples gives
// hard. A spread of 6 or more gives none. For example, 40000, 40002 and 40006 span 6, so none,
// while 40000, 40002 and 40005 span 5, so hard. A single sample, two public addresses, a private,
// shared-range or IPv6 address, or port 0 also give none.
TEST(RegularNatStage, SamplesDecideEasyHardOrNothing) {
    const char* pub = "100.200.0.7";
    const char* other = "100.200.0.8";
    const std::vector<SampleCase> cases = {
        {"two equal ports", {at(pub, 40000), at(pub, 40000)}, PunchStage::easy},
        {"ports 3 apart", {at(pub, 40000), at(pub, 40003)}, PunchStage::hard},
        {"ports 5 apart", {at(pub, 40005), at(pub, 40000)}, PunchStage::hard},
        {"ports 6 apart", {at(pub, 40000), at(pub, 40006)}, PunchStage::none},
        {"two public addresses", {at(pub, 40000), at(other, 40000)}, PunchStage::none},
        {"one sample only", {at(pub, 40000)}, PunchStage::none},
        {"private mapped address", {at("192.168.1.5", 40000), at(pub, 40000)}, PunchStage::none},
        {"shared-range mapped address", {at(pub, 40000), at("100.64.1.1", 40000)}, PunchStage::none},
        {"port 0", {at(pub, 0), at(pub, 0)}, PunchStage::none},
        {"IPv6 mapped address", {at("2001:db8::1", 40000), at(pub, 40000)}, PunchStage::none},
        {"third sample widens the range too far",
         {at(pub, 40000), at(pub, 40002), at(pub, 40006)},
         PunchStage::none},
        {"third sample within the range", {at(pub, 40000), at(pub, 40002), at(pub, 40005)}, PunchStage::hard},
        {"ninth sample still widens the range",
         {at(pub, 40000), at(pub, 40000), at(pub, 40000), at(pub, 40000), at(pub, 40000), at(pub, 40000),
          at(pub, 40000), at(pub, 40000), at(pub, 40009)},
         PunchStage::none},
        {"ten equal samples", std::vector<Address>(10, at(pub, 40000)), PunchStage::easy},
    };
    // A fixed time point, so the results never depend on the real clock.
    const SteadyTime t0 = SteadyTime{} + 1h;
    for (const auto& c : cases) {
        // A fresh enabled stage per row, so no samples carry over from one row to the next.
        RegularNatStage stage(true);
        for (const auto& s : c.samples) stage.sample(s);
        // This is the first stageFor call on this stage, so it is the check that opens the window.
        EXPECT_EQ(stage.stageFor(true, t0), c.expected) << c.name;
        // The nine- and ten-sample rows feed the most samples. Whatever is fed, the stored count
        // must stay within kMaxSamples.
        EXPECT_LE(stage.sampleCount(), RegularNatStage::kMaxSamples) << c.name;
    }
    // The switch off: samples are not even counted.
    RegularNatStage off(false);
    // Two equal ports would give easy on an enabled stage. Disabled, sample stores nothing and
    // stageFor gives none.
    off.sample(at(pub, 40000));
    off.sample(at(pub, 40000));
    EXPECT_EQ(off.sampleCount(), 0u);
    EXPECT_EQ(off.stageFor(true, t0), PunchStage::none);
}

// The steps run in order on one stage, so each one depends on the earlier ones. The window opens
// at 10 ms and ends at 10 + 2000 = 2010 ms, with the end excluded: 2009 ms still gives easy, 2010
// ms gives none. A non-qualifying check gives none without opening the window. A time before the
// start gives none too.
TEST(RegularNatStage, TheWindowOpensAtTheFirstQualifyingCheckAndLasts2000Ms) {
    const SteadyTime t0 = SteadyTime{} + 1h;
    // qualifying is stageFor's first argument and at is the offset from t0. starts is the out flag
    // stageFor should set only on the call that opens the window.
    struct Step {
        const char* name;
        bool qualifying;
        std::chrono::milliseconds at;
        PunchStage expected;
        bool starts;
    };
    const std::vector<Step> steps = {
        {"a check to a private peer starts nothing", false, 0ms, PunchStage::none, false},
        {"the first public check starts the stage", true, 10ms, PunchStage::easy, true},
        {"a private check inside the window", false, 20ms, PunchStage::none, false},
        {"a later public check inside the window", true, 2009ms, PunchStage::easy, false},
        {"at start + 2000 ms the stage is over", true, 2010ms, PunchStage::none, false},
        {"a clock that went back", true, 5ms, PunchStage::none, false},
    };
    RegularNatStage stage(true);
    // Two equal ports, so the stage is easy inside the window.
    stage.sample(at("100.200.0.7", 40000));
    stage.sample(at("100.200.0.7", 40000));
    for (const auto& s : steps) {
        // Reset before each step, so a true value can only come from this call.
        bool started = false;
        EXPECT_EQ(stage.stageFor(s.qualifying, t0 + s.at, &started), s.expected) << s.name;
        EXPECT_EQ(started, s.starts) << s.name;
    }
    // The end stays at start + 2000 ms. The later calls, including the one with the earlier time,
    // do not move it.
    EXPECT_EQ(stage.stageEnd(), t0 + 10ms + 2000ms);
}

TEST(RegularNatStage, PeerContactEndsTheStageEarly) {
    const SteadyTime t0 = SteadyTime{} + 1h;
    RegularNatStage stage(true);
    // Ports 40000 and 40001 are 1 apart, which makes the stage hard.
    stage.sample(at("100.200.0.7", 40000));
    stage.sample(at("100.200.0.7", 40001));
    EXPECT_EQ(stage.stageFor(true, t0), PunchStage::hard);
    // peerVerified ends the stage at once. 100 ms later, well inside the 2000 ms window, stageFor
    // already gives none.
    stage.peerVerified();
    EXPECT_EQ(stage.stageFor(true, t0 + 100ms), PunchStage::none);
}

// Keeps the first IPv4 and the first IPv6 address in input order and drops the later ones of each
// family, so these five inputs give two. Output order follows the input, so an IPv6-first list
// keeps IPv6 first.
TEST(ServerEntries, FirstAddressOfEachFamilyInResolverOrder) {
    const std::vector<Address> results = {at("100.200.1.1", 3478), at("2001:db8::1", 3478),
                                          at("100.200.1.2", 3478), at("2001:db8::2", 3478),
                                          at("100.200.1.3", 3478)};
    const auto kept = firstAddressPerFamily(results);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], at("100.200.1.1", 3478));
    EXPECT_EQ(kept[1], at("2001:db8::1", 3478));
    const auto v6First = firstAddressPerFamily({at("2001:db8::9", 1), at("100.200.1.9", 1)});
    ASSERT_EQ(v6First.size(), 2u);
    EXPECT_FALSE(v6First[0].isIPv4());
}

// An address is skipped when an existing entry has the same address and the same port. A different
// port counts as new. Addresses are taken in the given order only while entryCount is below
// kMaxAgentEntries, so room for one keeps only v4.
TEST(ServerEntries, DuplicatesAndAFullTableAddNothing) {
    const Address v4 = at("100.200.1.1", 3478), v6 = at("2001:db8::1", 3478);
    struct Case {
        const char* name;
        std::vector<Address> existing;
        size_t entryCount;
        std::vector<Address> expected;
    };
    const std::vector<Case> cases = {
        {"empty table", {}, 0, {v4, v6}},
        {"same address and port already an entry", {v4}, 1, {v6}},
        {"same address, other port", {at("100.200.1.1", 3479)}, 1, {v4, v6}},
        {"room for one", {}, kMaxAgentEntries - 1, {v4}},
        {"table full at 296", {}, kMaxAgentEntries, {}},
    };
    for (const auto& c : cases) {
        const auto planned = planServerEntries({v4, v6}, c.existing, c.entryCount);
        ASSERT_EQ(planned.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < planned.size(); ++i) EXPECT_EQ(planned[i].address, c.expected[i]) << c.name;
    }
    // The second address of a server is due 50 ms after the first.
    const auto both = planServerEntries({v4, v6}, {}, 0);
    // The first address is due at once, with no delay.
    EXPECT_EQ(both[0].firstDue, 0ms);
    EXPECT_EQ(both[1].firstDue, 50ms);
}

namespace {

// Socket calls that follow a script; everything not scripted succeeds.
struct ScriptedTtlCalls : TtlSocketCalls {
    // Address family that localAddress reports. Setting AF_INET6 makes the socket look like IPv6.
    int family = AF_INET;
    // The simulated time-to-live: getTtl reads it and setTtl writes it.
    int ttl = 64;
    // Counting starts at 1, so the default 0 never matches any call.
    int failGetAt = 0;  // 1-based: which getTtl call fails
    int failSetAt = 0;  // which setTtl call fails
    // Applies only from the second getTtl on, which is the read-back after restoring. The first
    // read still sees the real old value.
    int lieOnReadBack = 0;  // a read-back that reports this value instead
    int gets = 0, sets = 0, sends = 0;
    // The time-to-live in force at each sendTo, in order.
    std::vector<int> ttlAtSend;

    // Only the family is filled in; the rest of the address stays zero.
    int localAddress(int, sockaddr_storage& out) override {
        out = {};
        out.ss_family = static_cast<sa_family_t>(family);
        return 0;
    }
    // The first call reads the old value to restore later; the second is the read-back.
    int getTtl(int, int& out) override {
        ++gets;
        if (gets == failGetAt) return -EIO;
        out = gets >= 2 && lieOnReadBack ? lieOnReadBack : ttl;
        return 0;
    }
    // The first call lowers the value and the second restores it. A failed call leaves ttl
    // unchanged.
    int setTtl(int, int value) override {
        ++sets;
        if (sets == failSetAt) return -EPERM;
        ttl = value;
        return 0;
    }
    // Records the time-to-live of the moment and reports the whole datagram as sent.
    long sendTo(int, std::span<const uint8_t> data, const Address&) override {
        ++sends;
        ttlAtSend.push_back(ttl);
        return static_cast<long>(data.size());
    }
};

}  // namespace

// Only 7 and 4 are accepted. Any other value, an IPv6 destination or an IPv6 socket returns
// kLowTtlUnsupported before any send. A failure before the send returns its error without
// poisoning. A failure while restoring or reading back comes after the single send, so it poisons.
// For "read-back differs", 7 is read back against the old 64.
TEST(LowTtlSend, RestoresReadsBackAndPoisonsOnFailure) {
    const std::vector<uint8_t> datagram(20, 0);
    const Address peer = at("100.200.0.9", 5000);
    struct Case {
        const char* name;
        std::function<void(ScriptedTtlCalls&)> script;
        int ttl;
        Address to;
        int expected;
        bool poisoned;
        int sends;
    };
    const std::vector<Case> cases = {
        {"sent with 7 and restored", [](ScriptedTtlCalls&) {}, 7, peer, 20, false, 1},
        {"4 is allowed too", [](ScriptedTtlCalls&) {}, 4, peer, 20, false, 1},
        {"other values are unsupported", [](ScriptedTtlCalls&) {}, 5, peer, kLowTtlUnsupported, false, 0},
        {"IPv6 destination", [](ScriptedTtlCalls&) {}, 7, at("2001:db8::1", 5000), kLowTtlUnsupported, false, 0},
        {"IPv6 socket", [](ScriptedTtlCalls& c) { c.family = AF_INET6; }, 7, peer, kLowTtlUnsupported, false, 0},
        {"old value unreadable", [](ScriptedTtlCalls& c) { c.failGetAt = 1; }, 7, peer, -EIO, false, 0},
        {"old value 0", [](ScriptedTtlCalls& c) { c.ttl = 0; }, 7, peer, kLowTtlBadOldValue, false, 0},
        {"lowering fails", [](ScriptedTtlCalls& c) { c.failSetAt = 1; }, 7, peer, -EPERM, false, 0},
        {"restoring fails", [](ScriptedTtlCalls& c) { c.failSetAt = 2; }, 7, peer, kLowTtlPoisoned, true, 1},
        {"read-back fails", [](ScriptedTtlCalls& c) { c.failGetAt = 2; }, 7, peer, kLowTtlPoisoned, true, 1},
        {"read-back differs", [](ScriptedTtlCalls& c) { c.lieOnReadBack = 7; }, 7, peer, kLowTtlPoisoned, true, 1},
    };
    for (const auto& c : cases) {
        // A fresh script per case, so the counters and ttl start clean.
        ScriptedTtlCalls calls;
        c.script(calls);
        // Taken after the script runs, so the "old value 0" case compares against 0.
        const int oldTtl = calls.ttl;
        bool poisoned = false;
        // Descriptor 3 is only passed to the scripted calls; no real socket is used.
        EXPECT_EQ(udpSendToTtl(3, datagram, c.to, c.ttl, poisoned, calls), c.expected) << c.name;
        EXPECT_EQ(poisoned, c.poisoned) << c.name;
        EXPECT_EQ(calls.sends, c.sends) << c.name;
        if (c.sends == 1) {
            // Proves the datagram left with the lowered value, not the old one.
            EXPECT_EQ(calls.ttlAtSend.front(), c.ttl) << c.name;
        }
        if (!c.poisoned) {
            // The unpoisoned cases, including those refused before sending, must leave the value
            // they found.
            EXPECT_EQ(calls.ttl, oldTtl) << c.name;
        }
        // A poisoned socket sends nothing more.
        if (c.poisoned) {
            // Once set, poisoned makes the call refuse at once. sendTo is not reached, so the send
            // count stays 1.
            EXPECT_EQ(udpSendToTtl(3, datagram, peer, 7, poisoned, calls), kLowTtlPoisoned) << c.name;
            EXPECT_EQ(calls.sends, 1) << c.name;
        }
    }
}

// Uses the overload without a calls argument, on a real loopback socket. It sends to its own bound
// address and compares IP_TTL read directly before and after.
TEST(LowTtlSend, ARealSocketKeepsItsTimeToLive) {
    Address local;
    int fd = slate::ice::test::openLoopbackUdp(&local);
    ASSERT_GE(fd, 0);
    int before = 0;
    socklen_t size = sizeof before;
    // Read straight from the kernel, independent of the code under test.
    getsockopt(fd, IPPROTO_IP, IP_TTL, &before, &size);
    const std::vector<uint8_t> datagram = {1, 2, 3};
    bool poisoned = false;
    // To itself: the datagram arrives, the time-to-live is back.
    EXPECT_EQ(udpSendToTtl(fd, datagram, local, 7, poisoned), 3);
    EXPECT_FALSE(poisoned);
    int after = 0;
    getsockopt(fd, IPPROTO_IP, IP_TTL, &after, &size);
    EXPECT_EQ(after, before);
    uint8_t buffer[8];
    // Three bytes received proves the datagram with time-to-live 7 was delivered on loopback.
    EXPECT_EQ(recv(fd, buffer, sizeof buffer, 0), 3);
    close(fd);
}
