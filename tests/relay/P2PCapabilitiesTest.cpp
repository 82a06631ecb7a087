// The capability keys of hello and helloAck, and the direct attempt's set-up
// from the program's switches: ICE servers, the regular-NAT punch and the
// reuse of a recent direct path's local port.

#include <gtest/gtest.h>

#include "platform/Encoding.h"
#include "relay/P2PCapabilities.h"
#include "relay/P2PDirectAttempt.h"
#include "relay/P2PRemoteKeys.h"

namespace slate {
namespace {

// Sets the eight remote switches the tests use all to true, so each capability that needs only
// switches is offered and each later case can turn one condition off.
P2PRemoteSwitches allOn() {
    P2PRemoteSwitches s;
    s.adaptiveNAT = s.reuseDirectPort = s.multiSocketProbe = s.diagnosticIceCounters = s.gatherBeforeChecks =
        s.regularNATPunch = s.relayUpgrade = s.alternateICEProfiles = true;
    return s;
}

TEST(P2PCapabilities, OffersFollowTheSwitchesAndTheUpgradePermission) {
    // With every switch off the message carries nothing but its kind, even when upgrades are
    // permitted.
    EXPECT_EQ(P2PCapabilities::message("hello", P2PRemoteSwitches{}, true),
              (P2PSignalMessage{{"kind", "hello"}}));
    // All switches on and upgrades permitted: ten entries, which are the kind plus nine capability
    // keys, each with the value "1".
    auto all = P2PCapabilities::message("helloAck", allOn(), true);
    EXPECT_EQ(all.size(), 10u);
    for (const auto& [key, value] : all) {
        if (key != "kind") {
            EXPECT_EQ(value, "1") << key;
        }
    }
    // Upgrades not permitted: the four upgrade keys checked below are left out, so 10 - 4 = 6
    // entries remain.
    auto noUpgrade = P2PCapabilities::message("hello", allOn(), false);
    for (auto key : {"relayUpgrade", "continuousProbe", "upgradeControlRelay", "alternateICEProfiles"}) {
        EXPECT_FALSE(noUpgrade.contains(key)) << key;
    }
    EXPECT_EQ(noUpgrade.size(), 6u);
    P2PRemoteSwitches punchOnly;
    punchOnly.regularNATPunch = true;  // needs the gather gate too
    // A size of 1 means only "kind": the punch switch alone offers no key.
    EXPECT_EQ(P2PCapabilities::message("hello", punchOnly, true).size(), 1u);
}

TEST(P2PCapabilities, TheHelloClaimsAndTheHelloAckNarrows) {
    const auto s = allOn();
    P2PCapabilities caps;
    // The hello records what the peer claims, limited to what the own switches allow.
    caps.takeHello(P2PCapabilities::message("hello", s, true), s);
    EXPECT_TRUE(caps.multiSocketNegotiated && caps.remoteSupportsGatherGate &&
                caps.alternateProfilesNegotiated);
    EXPECT_FALSE(caps.relayUpgradeNegotiated);  // only after the helloAck

    // The helloAck drops the continuous probe: the alternate profiles go too.
    auto ack = P2PCapabilities::message("helloAck", s, true);
    // The ack drops one key and gives the probe-stats key a value other than "1", to show how
    // narrow reacts to each.
    ack.erase("continuousProbe");
    ack["probeStatsV2"] = "yes";
    caps.narrow(ack, s, true);
    EXPECT_TRUE(caps.relayUpgradeNegotiated);
    EXPECT_TRUE(caps.gatherGateEnabled);
    // The basic probe-stats capability still comes through, while the altered "probeStatsV2" value
    // does not turn on the extended one.
    EXPECT_TRUE(caps.remoteSupportsProbeStats);
    EXPECT_FALSE(caps.remoteSupportsExtendedProbeStats);
    EXPECT_FALSE(caps.continuousProbeNegotiated);
    EXPECT_FALSE(caps.alternateProfilesNegotiated);
    EXPECT_TRUE(caps.upgradeControlRelayNegotiated);

    // Own switches off: nothing is negotiated whatever the peer claims.
    P2PCapabilities off;
    // Default switches on both calls: the peer's full claims count for nothing.
    off.takeHello(P2PCapabilities::message("hello", s, true), P2PRemoteSwitches{});
    off.narrow(P2PCapabilities::message("helloAck", s, true), P2PRemoteSwitches{}, true);
    EXPECT_FALSE(off.multiSocketNegotiated || off.gatherGateEnabled || off.relayUpgradeNegotiated ||
                 off.alternateProfilesNegotiated);
}

TEST(P2PDirectAttempt, IceServersComeFromTheRelayHostUnlessTheSwitchListReplacesThem) {
    // Each case pairs an info dictionary with the ICE server list it must give for the relay host
    // "relay.example".
    struct Case {
        const char* name;
        nlohmann::json info;
        std::vector<std::string> servers;
    };
    const std::vector<Case> cases = {
        {"default", nlohmann::json::object(), {"stun:relay.example:3478"}},
        {"adaptive NAT",
         {{"P2PAdaptiveNAT", true}},
         {"stun:relay.example:3478", "stun:" + std::string(publicStunHost) + ":3478"}},
        {"adaptive NAT as a number", {{"P2PAdaptiveNAT", 1}}, {"stun:relay.example:3478"}},
        {"a list replaces", {{"P2PICEServers", {"stun:a:1"}}, {"P2PAdaptiveNAT", true}}, {"stun:a:1"}},
        {"an empty list means none", {{"P2PICEServers", nlohmann::json::array()}}, {}},
        {"a list with a number is ignored",
         {{"P2PICEServers", {"stun:a:1", 2}}},
         {"stun:relay.example:3478"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a usable list the servers are the relay host on port 3478, plus the public STUN
        // host when adaptive NAT is the boolean true; a valid list, even an empty one, replaces
        // them all.
        EXPECT_EQ(iceServerList(InfoPlist(c.info), "relay.example"), c.servers);
    }
}

TEST(P2PDirectAttempt, ThePunchAndAReusedPortNeedTheGateTheSwitchesAndThePeer) {
    auto hints = std::make_shared<DirectPortReuseHints>();
    const InfoPlist on(nlohmann::json{{"P2PRegularNATPunch", true}, {"P2PReuseDirectPort", true}});
    DirectPeerInputs in;
    in.role = RelayRole::ipad;
    in.relayHost = "relay.example";
    in.relayPort = 443;
    in.room = std::string(64, 'a');
    in.gatherGateEnabled = true;
    in.remoteSupportsRegularNATPunch = true;
    in.now = 100;
    // Stored at time 90 and planned at time 100, so the hint is 10 seconds old; it is keyed by
    // role, relay host, port and room.
    hints->store(40000, "ipad", "relay.example", 443, in.room, 90);

    // The tablet role with the punch switch, the gather gate and the peer's support gets the
    // punch, waits for gathering, does not offer, and takes the stored port.
    auto plan = planDirectPeer(on, in, hints.get());
    EXPECT_TRUE(plan.regularNATPunch);
    EXPECT_TRUE(plan.deferCandidatesUntilGathered);
    EXPECT_FALSE(plan.offerer);
    EXPECT_EQ(plan.reusableLocalPort, std::optional<std::uint16_t>(40000));
    // The first plan consumed the hint, so the same inputs find no port the second time.
    EXPECT_FALSE(planDirectPeer(on, in, hints.get()).reusableLocalPort);  // taken once

    // A fresh hint, so the plans below can show whether they take it.
    hints->store(40001, "ipad", "relay.example", 443, in.room, 90);
    auto profile = in;
    profile.profile = ICEProfile::standardDualStack;
    // A profile other than the default one rules out the punch.
    EXPECT_FALSE(planDirectPeer(on, profile, hints.get()).regularNATPunch);
    auto noGate = in;
    noGate.gatherGateEnabled = false;
    EXPECT_FALSE(planDirectPeer(on, noGate, hints.get()).regularNATPunch);
    auto noPeer = in;
    noPeer.remoteSupportsRegularNATPunch = false;
    EXPECT_FALSE(planDirectPeer(on, noPeer, hints.get()).regularNATPunch);
    EXPECT_EQ(hints->size(), 1u);  // none of these took the hint
    auto mac = in;
    mac.role = RelayRole::mac;
    // The host role is the offerer.
    EXPECT_TRUE(planDirectPeer(on, mac, hints.get()).offerer);
    EXPECT_FALSE(planDirectPeer(on, mac, hints.get()).reusableLocalPort);  // another role's room
}

TEST(DirectPortReuseHints, KeepsAtMostEightFreshPortsAboveTheWellKnownRange) {
    DirectPortReuseHints hints;
    // Port 1023 is refused; 1024 is the lowest port kept.
    hints.store(1023, "ipad", "h", 1, "r", 0);
    EXPECT_EQ(hints.size(), 0u);
    hints.store(1024, "ipad", "h", 1, "r", 0);
    // Stored at 0 and taken at 119.9, inside the freshness window.
    EXPECT_EQ(hints.take("ipad", "h", 1, "r", 119.9), std::optional<std::uint16_t>(1024));
    hints.store(2000, "ipad", "h", 1, "r", 0);
    // At exactly 120 seconds the hint no longer counts.
    EXPECT_FALSE(hints.take("ipad", "h", 1, "r", 120));  // stale

    // Nine hints under rooms "0" to "8", stored at times 0 to 8, into a store that keeps eight.
    for (int i = 0; i < 9; ++i)
        hints.store(static_cast<std::uint16_t>(3000 + i), "ipad", "h", 1, std::to_string(i), i);
    EXPECT_EQ(hints.size(), 8u);
    // At time 10 room "0" is only 10 seconds old, so it is missing because it was pushed out, not
    // because it aged.
    EXPECT_FALSE(hints.take("ipad", "h", 1, "0", 10));  // the oldest went
    EXPECT_EQ(hints.take("ipad", "h", 1, "8", 10), std::optional<std::uint16_t>(3008));
    // Profile names parse only in their exact spelling; any other string gives no profile.
    EXPECT_EQ(rawValue(*iceProfile("multiSocketIPv4")), "multiSocketIPv4");
    EXPECT_FALSE(iceProfile("regularipv4"));
}

}  // namespace
}  // namespace slate

namespace slate {
namespace {

// Keyed BLAKE2b of the fixed labels, checked against values worked out
// separately (Python's hashlib) for a key of bytes 0..31, a mac nonce of
// 32 bytes 0x01 and an ipad nonce of 32 bytes 0x02.
TEST(P2PRemoteKeys, SignalingAndPunchKeysAreKeyedHashesOfTheirLabels) {
    // The key bytes are 0, 1, ... 31, as the values were worked out for.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const Bytes mac(32, 1), ipad(32, 2);
    auto signal = P2PRemoteKeys::signalingKey(key);
    ASSERT_TRUE(signal);
    EXPECT_EQ(encoding::hex(signal->view()),
              "5d670567cca6eca9f076ddd640f8ef8d9fc47ecd56d37d643ff761dd8423f00c");
    auto punch = P2PRemoteKeys::punchKey(key, mac, ipad);
    ASSERT_TRUE(punch);
    EXPECT_EQ(encoding::hex(punch->view()),
              "5e6ba953443fcc3beec2e53f83822abe07a18323f25ed2a374bfa200f2bf361e");
    // The round nonce is 32 hex digits, so 16 bytes.
    auto round = P2PRemoteKeys::punchRoundNonce(key, mac, ipad);
    ASSERT_TRUE(round);
    EXPECT_EQ(encoding::hex(*round), "d0d442a4ec4bf57a2f8bd2875a916ddd");
    // The nonces' order matters: the mac's always comes first.
    EXPECT_NE(encoding::hex(P2PRemoteKeys::punchKey(key, ipad, mac)->view()), encoding::hex(punch->view()));
    EXPECT_FALSE(P2PRemoteKeys::signalingKey(Bytes(8, 0)));  // too short for a key
}

}  // namespace
}  // namespace slate
