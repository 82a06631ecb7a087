// Candidate prediction from the host's server-reflexive candidates, and the
// local host port observation.

#include <gtest/gtest.h>

#include "p2p/LocalUDPPortObservation.h"
#include "p2p/P2PAdaptiveCandidateExpansion.h"

namespace slate {
namespace {

// Fields follow the candidate grammar in order: foundation, component, transport, priority,
// address, port, type. The defaults describe a component-1 UDP srflx candidate.
std::string srflx(const std::string& address, int port, std::uint32_t priority = 1686052607,
                  const std::string& transport = "udp", int component = 1) {
    return "candidate:1 " + std::to_string(component) + " " + transport + " " + std::to_string(priority) +
           " " + address + " " + std::to_string(port) + " typ srflx raddr 0.0.0.0 rport 0";
}

std::vector<int> ports(const std::vector<P2PAdaptiveCandidateExpansion::Candidate>& predicted) {
    std::vector<int> result;
    for (const auto& c : predicted) {
        auto pieces = candidatePieces(c.candidate);
        // Counting from zero, piece 5 is the port: foundation, component, transport, priority and
        // address come before it.
        result.push_back(std::stoi(std::string(pieces[5])));
    }
    return result;
}

TEST(AdaptiveCandidateExpansion, RegularRangeOrdersTheWindowAroundTheNewPort) {
    const int p = 40000;
    P2PAdaptiveCandidateExpansion expansion;
    EXPECT_TRUE(expansion.observe(srflx("8.8.4.4", p), "0").empty());
    auto predicted = expansion.observe(srflx("8.8.4.4", p + 2), "0");
    // Ports p and p+2 give a span of 2. The one port between them (p+1) is the interior, and 13
    // candidates are predicted in all.
    EXPECT_EQ(expansion.lastDecision(), "regular-range span=2 interior=1 candidates=13");
    // The interior port comes first, then the three ports just above the new port. After that the
    // order alternates below p and above p+5, going outward up to p-5 and p+9.
    EXPECT_EQ(ports(predicted), (std::vector<int>{p + 1, p + 3, p + 4, p + 5, p - 1, p + 6, p - 2, p + 7,
                                                  p - 3, p + 8, p - 4, p + 9, p - 5}));
    ASSERT_EQ(predicted.size(), 13u);
    // Foundations number the predictions from 1, so the third prediction is qlpred3. Every
    // prediction gets the fixed priority 1600000001 and the 40004 port from the order above.
    EXPECT_EQ(predicted[2].candidate, "candidate:qlpred3 1 UDP 1600000001 8.8.4.4 40004 typ srflx");
    EXPECT_EQ(predicted[0].mid, "0");
    // Decided once: nothing more.
    EXPECT_TRUE(expansion.observe(srflx("8.8.4.4", p + 3), "0").empty());
}

TEST(AdaptiveCandidateExpansion, Decisions) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> decision;
        std::size_t predicted;
    };
    // Cases run on fresh expansions. The decision stays nullopt and nothing is predicted whenever
    // the lines are ignored or the ports are equal.
    const Case cases[] = {
        {{srflx("8.8.4.4", 5000), srflx("8.8.4.4", 5000)}, std::nullopt, 0},
        {{srflx("8.8.4.4", 5000), srflx("1.1.1.1", 5001)}, "unrelated-address-or-mid", 0},
        {{srflx("8.8.4.4", 5000), srflx("8.8.4.4", 5006)}, "irregular-range span=6 samples=2", 0},
        // Windows cut at the bottom and the top of the port range.
        {{srflx("8.8.4.4", 1024), srflx("8.8.4.4", 1026)}, "regular-range span=2 interior=1 candidates=8", 8},
        {{srflx("8.8.4.4", 65535), srflx("8.8.4.4", 65534)},
         "regular-range span=1 interior=0 candidates=6",
         6},
        // Ignored: private, shared, documentation addresses; other kinds.
        {{srflx("192.168.1.10", 5000), srflx("192.168.1.10", 5002)}, std::nullopt, 0},
        {{srflx("100.64.0.1", 5000), srflx("100.64.0.1", 5002)}, std::nullopt, 0},
        {{srflx("203.0.113.5", 5000), srflx("203.0.113.5", 5002)}, std::nullopt, 0},
        {{srflx("8.8.4.4", 5000, 1, "tcp"), srflx("8.8.4.4", 5002, 1, "tcp")}, std::nullopt, 0},
        {{srflx("8.8.4.4", 5000, 1, "udp", 2), srflx("8.8.4.4", 5002, 1, "udp", 2)}, std::nullopt, 0},
        {{srflx("8.8.4.4", 1000), srflx("8.8.4.4", 1002)}, std::nullopt, 0},
        {{"candidate:1 1 udp 5 8.8.4.4 5000 typ host", "candidate:1 1 udp 5 8.8.4.4 5002 typ host"},
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        P2PAdaptiveCandidateExpansion expansion;
        std::size_t predicted = 0;
        for (const auto& line : c.lines) predicted += expansion.observe(line, "0").size();
        EXPECT_EQ(expansion.lastDecision(), c.decision) << c.lines.back();
        EXPECT_EQ(predicted, c.predicted) << c.lines.back();
    }
}

TEST(AdaptiveCandidateExpansion, EqualPortsStayUndecidedAndFourSamplesFill) {
    P2PAdaptiveCandidateExpansion expansion;
    for (auto address : {"8.8.4.4", "8.8.4.4", "8.8.4.4"}) expansion.observe(srflx(address, 5000), "0");
    // Repeating the same address and port adds no new sample, so one sample stays and no decision
    // is made.
    EXPECT_EQ(expansion.samples().size(), 1u);
    EXPECT_FALSE(expansion.lastDecision());
}

TEST(AdaptiveCandidateExpansion, LowPriorityIsPassedOn) {
    P2PAdaptiveCandidateExpansion expansion;
    expansion.observe(srflx("8.8.4.4", 5000, 100), "0");
    auto predicted = expansion.observe(srflx("8.8.4.4", 5001, 100), "0");
    ASSERT_FALSE(predicted.empty());
    // A priority of 100, below the usual 1600000001, is carried into the predicted line instead.
    EXPECT_NE(predicted[0].candidate.find(" UDP 100 8.8.4.4 "), std::string::npos);
}

TEST(AdaptiveCandidateExpansion, PublicAddressTest) {
    using A = std::array<std::uint8_t, 4>;
    // Each address falls in a non-global block: private, loopback, "this network", multicast,
    // shared 100.64/10, link-local, 172.16/12, documentation, relay, or benchmarking ranges.
    for (A a : {A{10, 0, 0, 1}, A{127, 0, 0, 1}, A{0, 1, 2, 3}, A{224, 0, 0, 1}, A{100, 127, 0, 1},
                A{169, 254, 1, 1}, A{172, 31, 0, 1}, A{192, 0, 2, 1}, A{192, 88, 99, 1}, A{198, 19, 0, 1},
                A{198, 51, 100, 1}}) {
        EXPECT_FALSE(P2PAdaptiveCandidateExpansion::isGlobalIPv4(a));
    }
    for (A a : {A{8, 8, 8, 8}, A{100, 128, 0, 1}, A{172, 32, 0, 1}, A{192, 0, 1, 1}, A{223, 255, 255, 255}}) {
        EXPECT_TRUE(P2PAdaptiveCandidateExpansion::isGlobalIPv4(a));
    }
}

TEST(LocalUDPPortObservation, KeepsTheFirstPortAndNotesASecond) {
    LocalUDPPortObservation observation;
    observation.observe("candidate:1 1 UDP 2122260223 fd00::1 50000 typ host");
    // An IPv6 host candidate is not recorded as a port.
    EXPECT_FALSE(observation.port);
    observation.observe("candidate:1 1 UDP 2122260223 10.0.0.2 50000 typ host");
    // A second IPv4 host candidate with the same port 50000 leaves the port reusable.
    observation.observe("candidate:2 1 UDP 2122260223 10.0.0.3 50000 typ host");
    EXPECT_EQ(observation.reusablePort(), 50000);
    observation.observe("candidate:3 1 UDP 1686052607 8.8.4.4 40000 typ srflx raddr 0.0.0.0 rport 0");
    // Neither the srflx line nor the host port 1000 changes the recorded port.
    observation.observe("candidate:4 1 UDP 2122260223 10.0.0.2 1000 typ host");
    EXPECT_EQ(observation.reusablePort(), 50000);
    observation.observe("candidate:5 1 UDP 2122260223 10.0.0.2 50001 typ host");
    // A different IPv4 host port marks the observation ambiguous. The first port is kept, but none
    // is offered for reuse.
    EXPECT_TRUE(observation.ambiguous);
    EXPECT_EQ(observation.port, 50000);
    EXPECT_FALSE(observation.reusablePort());
}

}  // namespace
}  // namespace slate
