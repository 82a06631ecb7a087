// The punch probe's readers and planners of outside input: the
// "punchSamples" body and the socket indexes of the other signals, the STUN
// Binding success reader of its sockets, and the target ports it predicts.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "p2p/punch/ProbeStun.h"
#include "p2p/punch/PunchSignals.h"
#include "p2p/punch/PunchTargets.h"
#include "platform/Encoding.h"

using namespace slate;
using namespace slate::punch;

namespace {

// Base64 of the raw JSON text, the form parseSamplesBody reads, so malformed JSON can still reach
// the parser past the decoding step.
std::string body(const std::string& json) {
    return encoding::base64(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// All three values are strings, as the encoder also writes them; a numeric port is refused further
// down.
nlohmann::json element(const std::string& slot, const std::string& ip, const std::string& port) {
    return {{"slot", slot}, {"ip", ip}, {"port", port}};
}

// A Binding success response carrying `attributes` after the header.
Bytes response(const StunTransaction& tx, const Bytes& attributes) {
    // Header of a Binding success response (type 0x0101), then the big-endian length of the
    // attributes, then the STUN magic cookie; only the low 16 bits of the size are kept, which is
    // enough for the small test bodies.
    Bytes out = {0x01,
                 0x01,
                 static_cast<std::uint8_t>(attributes.size() >> 8),
                 static_cast<std::uint8_t>(attributes.size()),
                 0x21,
                 0x12,
                 0xA4,
                 0x42};
    out.insert(out.end(), tx.begin(), tx.end());
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

Bytes xorMapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    // IPv4 XOR-MAPPED-ADDRESS: the port is XORed with the cookie's top 16 bits and each address
    // byte with the matching cookie byte, so port 20001 goes on the wire as 20001 ^ 0x2112.
    const std::uint16_t xport = port ^ 0x2112;
    return {0x00,
            0x20,
            0x00,
            0x08,
            0x00,
            0x01,
            static_cast<std::uint8_t>(xport >> 8),
            static_cast<std::uint8_t>(xport),
            static_cast<std::uint8_t>(a ^ 0x21),
            static_cast<std::uint8_t>(b ^ 0x12),
            static_cast<std::uint8_t>(c ^ 0xA4),
            static_cast<std::uint8_t>(d ^ 0x42)};
}

}  // namespace

TEST(PunchSignals, SamplesBodyRoundTripsAndKeepsOrder) {
    // Slots out of order and slot 3 twice, so equality after the round trip shows the order is
    // kept, not sorted or merged.
    const std::vector<Sample> samples = {
        {3, "11.0.0.2", 20001}, {0, "11.0.0.2", 20002}, {3, "11.0.0.2", 20005}};
    auto encoded = encodeSamplesBody(samples);
    ASSERT_TRUE(encoded);
    auto json = encoding::fromBase64(*encoded);
    ASSERT_TRUE(json);
    // Keys come out in alphabetical order and every value as a string.
    EXPECT_EQ(std::string(json->begin(), json->end()),
              R"([{"ip":"11.0.0.2","port":"20001","slot":"3"},{"ip":"11.0.0.2","port":"20002","slot":"0"},)"
              R"({"ip":"11.0.0.2","port":"20005","slot":"3"}])");
    EXPECT_EQ(parseSamplesBody(*encoded), samples);
}

TEST(PunchSignals, SamplesBodyRefusesEveryBrokenRule) {
    const auto good = element("0", "11.0.0.2", "4000");
    auto array = [](std::vector<nlohmann::json> items) { return nlohmann::json(items).dump(); };
    std::vector<nlohmann::json> seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.push_back(element(std::to_string(i % 8), "11.0.0.2", std::to_string(1000 + i)));
    nlohmann::json extra = good;
    extra["x"] = "1";
    nlohmann::json numberPort = good;
    numberPort["port"] = 4000;
    // Each entry breaks one rule. The 10928 'A's are a multiple of four, so that refusal rests on
    // length rather than on base64 form.
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"seventeen elements", body(array(seventeen))},
        {"an extra key", body(array({extra}))},
        {"a missing key", body(R"([{"slot":"0","ip":"11.0.0.2"}])")},
        {"slot 8", body(array({element("8", "11.0.0.2", "4000")}))},
        {"port 0", body(array({element("0", "11.0.0.2", "0")}))},
        {"port 65536", body(array({element("0", "11.0.0.2", "65536")}))},
        {"a signed port", body(array({element("0", "11.0.0.2", "+4000")}))},
        {"a number, not a string", body(array({numberPort}))},
        {"a private address", body(array({element("0", "10.1.2.3", "4000")}))},
        {"a five-part address", body(array({element("0", "11.0.0.2.1", "4000")}))},
        {"two addresses", body(array({good, element("1", "11.0.0.3", "4000")}))},
        {"a third sample of a slot",
         body(array({good, element("0", "11.0.0.2", "4001"), element("0", "11.0.0.2", "4002")}))},
        {"slot and port twice", body(array({good, good}))},
        {"an empty array", body("[]")},
        {"an object", body(good.dump())},
        {"not JSON", body("[{")},
        {"not base64", "%%%%"},
        {"base64 without padding", "e30"},
        {"over 10924 characters", std::string(10928, 'A')},
    };
    for (const auto& [what, text] : refused) EXPECT_FALSE(parseSamplesBody(text)) << what;
    // Two samples of one slot at different ports pass, so a slot may hold two samples but not
    // three, and not the same port twice.
    EXPECT_TRUE(parseSamplesBody(body(array({good, element("0", "11.0.0.2", "4001")}))));
}

TEST(PunchSignals, SocketPairsAreTwoIndexesFromZeroToSeven) {
    EXPECT_EQ(parseSocketPair({{"local", "7"}, {"remote", "0"}}), (SocketPair{7, 0}));
    // Refused cases: above 7, a sign, empty, a leading space, a non-digit, and a value too large
    // for any integer index.
    for (const auto& [local, remote] : std::vector<std::pair<std::string, std::string>>{
             {"8", "0"}, {"-1", "0"}, {"", "1"}, {"1", " 2"}, {"x", "1"}, {"1", "99999999999"}}) {
        EXPECT_FALSE(parseSocketPair({{"local", local}, {"remote", remote}})) << local << ":" << remote;
    }
    // A pair with its "remote" key missing is refused as well.
    EXPECT_FALSE(parseSocketPair({{"local", "1"}}));
}

TEST(ProbeStun, RequestIsABareBindingRequest) {
    StunTransaction tx;
    // A non-zero id with bytes 1 to 12, so each byte's place in the request can be checked.
    for (std::size_t i = 0; i < tx.size(); ++i) tx[i] = static_cast<std::uint8_t>(i + 1);
    const auto request = stunBindingRequest(tx);
    const std::array<std::uint8_t, 20> expected = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                                   3, 4, 5, 6, 7,    8,    9,    10,   11, 12};
    EXPECT_EQ(request, expected);
}

TEST(ProbeStun, ReadsPublicMappingsAndTellsWhetherTheWalkEndedAtTheEnd) {
    StunTransaction tx{};
    // A non-zero transaction id, so the echoed id is checked against something other than zeros.
    tx[0] = 9;
    Bytes both = xorMapped(11, 0, 0, 2, 20001);
    const Bytes privateMapping = xorMapped(10, 1, 0, 2, 5000);
    both.insert(both.end(), privateMapping.begin(), privateMapping.end());
    auto reading = readStunBindingSuccess(response(tx, both));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->transaction, tx);
    ASSERT_EQ(reading->mappings.size(), 1u);  // the private one is no sample
    EXPECT_EQ(reading->mappings[0].ip, "11.0.0.2");
    EXPECT_EQ(reading->mappings[0].port, 20001);
    EXPECT_TRUE(reading->complete);

    // An attribute that claims more than the datagram holds ends the walk
    // early: the mappings before it are read, the walk is not complete.
    Bytes truncated = xorMapped(11, 0, 0, 2, 20001);
    // Declares 16 value bytes but only 4 follow; the header length still matches the datagram, so
    // only the attribute walk fails.
    const Bytes overlong = {0x80, 0x22, 0x00, 0x10, 0, 0, 0, 0};
    truncated.insert(truncated.end(), overlong.begin(), overlong.end());
    reading = readStunBindingSuccess(response(tx, truncated));
    ASSERT_TRUE(reading);
    EXPECT_FALSE(reading->complete);

    // Port 0 is no sample.
    reading = readStunBindingSuccess(response(tx, xorMapped(11, 0, 0, 2, 0)));
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->mappings.empty());
}

TEST(ProbeStun, RefusesAnythingButABindingSuccessWithAnExactLength) {
    StunTransaction tx{};
    const Bytes good = response(tx, xorMapped(11, 0, 0, 2, 1));
    EXPECT_TRUE(readStunBindingSuccess(good));
    Bytes error = good;
    // Turns the type into 0x0111, a Binding error response.
    error[1] = 0x11;  // Binding error response
    Bytes cookie = good;
    cookie[7] ^= 1;
    Bytes longer = good;
    // The header still says 12 bytes of attributes while 16 follow.
    longer.insert(longer.end(), {0, 0, 0, 0});  // length field no longer matches
    // An attribute of length 1 with one value byte, leaving a body of 5 bytes.
    Bytes odd = response(tx, {0x80, 0x22, 0x00, 0x01, 0x00});
    // 19 bytes is one short of the 20-byte header.
    for (const auto& bad : {error, cookie, longer, odd, Bytes(good.begin(), good.begin() + 19)}) {
        EXPECT_FALSE(readStunBindingSuccess(bad));
    }
}

TEST(PunchTargets, WindowAroundTheSampledPorts) {
    struct Case {
        std::uint16_t lowest, highest;
        std::uint32_t base, top;
    };
    // Expected windows run from 32 below the lowest sample to 160 above the highest, held between
    // 1024 and 65535; sample 1 gives 1024 to 1031, eight ports.
    for (const auto& c : std::vector<Case>{{1500, 1500, 1468, 1660},
                                           {1000, 1000, 1024, 1160},
                                           {1056, 1056, 1024, 1216},
                                           {30000, 30002, 29968, 30162},
                                           {65400, 65400, 65368, 65535},
                                           {65374, 65374, 65342, 65534},
                                           {1, 1, 1024, 1031}}) {
        const auto window = portWindow(c.lowest, c.highest);
        EXPECT_EQ(window.base, c.base) << c.lowest;
        EXPECT_EQ(window.top, c.top) << c.highest;
    }
}

TEST(PunchTargets, SampledPortsFirstThenDistinctDrawsThenTheWindowFromItsBase) {
    // Two repeats (30000 is already sampled, 30100 already drawn) are skipped, so the eight draws
    // fill the six slots left after the two samples.
    std::vector<std::uint32_t> draws = {30100, 30000, 30100, 29968, 30162, 30050, 30051, 30052};
    std::size_t next = 0;
    PortDraw scripted = [&](std::uint32_t base, std::uint32_t top) {
        EXPECT_EQ(base, 29968u);
        EXPECT_EQ(top, 30162u);
        // Wraps around the script, so it never indexes past the end however often the planner
        // draws.
        return draws[next++ % draws.size()];
    };
    EXPECT_EQ(predictedPorts({30000, 30002}, scripted),
              (std::vector<std::uint16_t>{30000, 30002, 30100, 29968, 30162, 30050, 30051, 30052}));

    // Draws that only repeat: the window fills from its base.
    PortDraw stuck = [](std::uint32_t, std::uint32_t) { return 30000u; };
    // Every draw repeats the sample, so the seven remaining ports come from 29968 upward.
    EXPECT_EQ(predictedPorts({30000}, stuck),
              (std::vector<std::uint16_t>{30000, 29968, 29969, 29970, 29971, 29972, 29973, 29974}));
}

TEST(PunchTargets, EachOwnSocketAimsAtUpToFourHostSocketsInTurn) {
    // Each draw returns the window base, making the plan deterministic.
    PortDraw stuck = [](std::uint32_t base, std::uint32_t) { return base; };
    std::vector<Sample> one = {{5, "11.0.0.3", 4000}};
    auto targets = planTargets(8, one, stuck);
    // One host socket, so every local socket aims all of its ports at it: 8 sockets × 8 ports.
    ASSERT_EQ(targets.size(), 64u);
    for (const auto& t : targets) EXPECT_EQ(t.peerSocket, 5u);

    std::vector<Sample> six;
    // Slots are given out of order; the plan orders host sockets ascending.
    for (std::uint32_t slot : {7u, 1u, 2u, 3u, 4u, 6u})
        six.push_back({slot, "11.0.0.3", static_cast<std::uint16_t>(4000 + slot)});
    targets = planTargets(8, six, stuck);
    // 8 local sockets × 4 host sockets × 8 ports each.
    EXPECT_EQ(targets.size(), 8u * 4u * 8u);
    auto hostsOf = [&](std::uint32_t local) {
        // Collapses consecutive repeats, which assumes the targets of one host socket are adjacent
        // for each local socket.
        std::vector<std::uint32_t> hosts;
        for (const auto& t : targets) {
            if (t.localSocket == local && (hosts.empty() || hosts.back() != t.peerSocket))
                hosts.push_back(t.peerSocket);
        }
        return hosts;
    };
    // Host sockets ascending: 1 2 3 4 6 7.
    EXPECT_EQ(hostsOf(0), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    // Local socket 5 starts at the sixth host socket, 7, and wraps to 1, 2, 3.
    EXPECT_EQ(hostsOf(5), (std::vector<std::uint32_t>{7, 1, 2, 3}));
    // No samples, no targets.
    EXPECT_TRUE(planTargets(8, {}, stuck).empty());
}
