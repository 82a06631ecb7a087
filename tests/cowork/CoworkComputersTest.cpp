// Which computers a two-computer session may start from.

#include <gtest/gtest.h>

#include "cowork/CoworkComputers.h"
#include "cowork/DualLanRoute.h"
#include "receiver/LANPairingTestSupport.h"

namespace slate::test {
namespace {

// A fixed "now" in milliseconds, so the seven-day window can be probed at exact edges: 604'800'000
// ms is 7 × 24 × 3600 × 1000.
constexpr std::int64_t kNow = 1'800'000'000'000;

// lastSuccessfulUse and os are overwritten after usedRecord, so each case controls exactly those
// two fields.
LANPairedHost lanHost(std::string id, std::optional<std::int64_t> lastUse, std::string os = "macos") {
    LANPairedHost host = usedRecord(std::move(id), 0);
    host.lastSuccessfulUse = lastUse;
    host.os = std::move(os);
    return host;
}

// The name takes the first four characters of the id, so "room-1" becomes "Remote room". hostOS is
// "windows", which a remote-only entry carries into its os field.
RemoteHostProfile profile(std::string id, std::string key) {
    RemoteHostProfile p;
    p.id = std::move(id);
    p.name = "Remote " + p.id.substr(0, 4);
    p.publicKey = std::move(key);
    p.hostOS = "windows";
    return p;
}

TEST(CoworkComputers, LastUseWithinSevenDaysAndAKnownSystemQualify) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> lastUse;
        std::string os;
        bool offered;
    };
    // The window is open at the old end: exactly seven days ago is out and one millisecond later
    // is in. A future time, zero and no use at all are out. The os must be "macos" or "windows",
    // compared case-sensitively.
    const Case cases[] = {
        {"exactly seven days ago", kNow - 604'800'000, "macos", false},
        {"one millisecond inside seven days", kNow - 604'799'999, "macos", true},
        {"just now", kNow, "windows", true},
        {"in the future", kNow + 1, "macos", false},
        {"zero", 0, "macos", false},
        {"never used", std::nullopt, "macos", false},
        {"another system", kNow - 1000, "linux", false},
        {"system in other case", kNow - 1000, "MacOS", false},
    };
    for (const auto& c : cases) {
        const auto list = cowork::eligibleComputers({lanHost("a", c.lastUse, c.os)}, {}, {}, kNow);
        EXPECT_EQ(list.size(), c.offered ? 1u : 0u) << c.what;
        // isUsablePairing sees only the timestamp, so it is checked only where the os would not
        // reject the host on its own.
        if (c.os == "macos" || c.os == "windows") {
            EXPECT_EQ(cowork::isUsablePairing(c.lastUse, kNow), c.offered) << c.what;
        }
    }
}

TEST(CoworkComputers, LANPairingJoinsItsSavedComputerOnlyWithTheSameKey) {
    auto bound = lanHost("lan-bound", kNow - 1000);
    bound.remoteID = "room-1";
    bound.remotePublicKey = "key-1";
    auto otherKey = lanHost("lan-other", kNow - 1000);
    otherKey.remoteID = "room-2";
    otherKey.remotePublicKey = "stale-key";
    const std::vector<RemoteHostProfile> saved = {profile("room-1", "key-1"), profile("room-2", "key-2")};

    // The same profiles go in as both lists. The second list decides which LAN entries may gain a
    // remote; the next test leaves it empty.
    const auto list = cowork::eligibleComputers({bound, otherKey}, saved, saved, kNow);
    // The LAN entries come first, in input order. lan-bound is joined to room-1 because the keys
    // match. lan-other's key differs from room-2's, so it stays LAN-only and room-2 is offered on
    // its own afterwards.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "lan-bound");
    ASSERT_TRUE(list[0].lan && list[0].remote);
    EXPECT_EQ(list[0].remote->id, "room-1");
    EXPECT_EQ(list[1].id, "lan-other");
    EXPECT_FALSE(list[1].remote);
    // room-1 is carried by its LAN entry; room-2 is still offered on its own.
    EXPECT_EQ(list[2].id, "room-2");
    EXPECT_FALSE(list[2].lan);
    EXPECT_EQ(list[2].os, "windows");
}

TEST(CoworkComputers, WithoutRemoteCandidatesEveryEntryIsLANOnly) {
    auto bound = lanHost("lan-bound", kNow - 1000);
    bound.remoteID = "room-1";
    bound.remotePublicKey = "key-1";
    // The saved profile matches, but with no remote candidates the LAN entry gets no remote.
    const auto list = cowork::eligibleComputers({bound}, {}, {profile("room-1", "key-1")}, kNow);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].remote);
}

TEST(DualLanRoute, AddressesMapToRoutes) {
    struct Case {
        const char* address;
        std::optional<DualLanRoute> route;
    };
    // Loopback v4 and v6 map to usb. 10/8, 172.16/12 (172.16 through 172.31) and 192.168/16 map to
    // lan. The neighbours just outside 172.16/12, link-local, 100.64/10, public and other IPv6
    // addresses get no route.
    const Case cases[] = {
        {"127.0.0.1", DualLanRoute::usb},    {"::1", DualLanRoute::usb},
        {"10.1.2.3", DualLanRoute::lan},     {"172.16.0.1", DualLanRoute::lan},
        {"172.31.255.254", DualLanRoute::lan}, {"192.168.1.9", DualLanRoute::lan},
        {"172.15.0.1", std::nullopt},        {"172.32.0.1", std::nullopt},
        {"169.254.1.1", std::nullopt},       {"100.64.0.1", std::nullopt},
        {"8.8.8.8", std::nullopt},           {"fe80::1", std::nullopt},
        {"2001:db8::1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto endpoint = net::Endpoint::parse(c.address, 9);
        ASSERT_TRUE(endpoint) << c.address;
        EXPECT_EQ(dualLanRoute(endpoint), c.route) << c.address;
    }
    // A missing endpoint gives no route rather than a default.
    EXPECT_EQ(dualLanRoute(std::nullopt), std::nullopt);
    EXPECT_EQ(dualLanRouteLabel(DualLanRoute::lan), "局域网直连");
    EXPECT_EQ(dualLanRouteLabel(DualLanRoute::usb), "USB");
}

}  // namespace
}  // namespace slate::test
