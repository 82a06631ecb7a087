// A metered session that moves off the relay: the tablet's media relay
// meters the session while it runs on the relay; when the relay upgrade
// promotes the direct path the usage side connection stops, and at the
// peer's direct fence the relay connections go too, while the session runs
// on.

#include <gtest/gtest.h>

#include <atomic>

#include "relay/P2PRemoteClient.h"
#include "relay_metering/MeteringRig.h"

namespace slate::test {
namespace {

// The first peer connection (the session's own direct attempt) fails; the
// relay upgrade's probe sessions make theirs.
class FailFirstDirectPeer final : public RtcInterface {
public:
    int createPeerConnection(const rtcConfiguration* config) override {
        if (!failed_.exchange(true)) return RTC_ERR_FAILURE;
        return RtcInterface::createPeerConnection(config);
    }

private:
    std::atomic<bool> failed_{false};
};

struct UpgradingEnd {
    UpgradingEnd(RelayRole role, const RelayInvitation& invitation, std::uint16_t signalPort,
                 const std::filesystem::path& ca, RelayMeteringSettings metering)
        : queue(std::make_shared<ThreadQueue>("test.metering.upgrade")) {
        P2PRemoteClientOptions options;
        options.info = InfoPlist(nlohmann::json{{"P2PSignalingPort", signalPort},
                                                {"P2PRelayUpgrade", true},
                                                {"P2PICEServers", nlohmann::json::array()}});
        options.extraCaFile = ca;
        options.metering = std::move(metering);
        options.directRtc = std::make_shared<FailFirstDirectPeer>();
        client = P2PRemoteClient::create(role, invitation, queue, true, false, std::move(options));
        client->onReady = [this] { ready = true; };
        client->onPath = [this](const std::string& path) {
            direct = path == P2PRemoteClient::directDescription;
        };
        client->onDiagnostic = [this](const std::string& line) {
            if (line == "p2p upgrade direct confirmed") confirmed = true;
        };
        client->onClosed = [this](std::optional<RelayClientError>) { closed = true; };
    }
    ~UpgradingEnd() {
        client->stop();
        for (int i = 0; i < 5000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queue->sync([this] { client.reset(); });
        queue->stop();
    }

    std::shared_ptr<ThreadQueue> queue;
    std::shared_ptr<P2PRemoteClient> client;
    std::atomic<bool> ready{false};
    std::atomic<bool> direct{false};
    std::atomic<bool> confirmed{false};
    std::atomic<bool> closed{false};
};

TEST_F(RelayMeteringTest, PromotionToTheDirectPathStopsTheUsageSideConnection) {
    auto server = relay();
    const auto invitation = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
    UpgradingEnd host(RelayRole::mac, invitation, server->signalPort(), certificates.caFile(), settings(*server));
    UpgradingEnd tablet(RelayRole::ipad, invitation, server->signalPort(), certificates.caFile(),
                        settings(*server));
    host.client->start();
    tablet.client->start();
    ASSERT_TRUE(h->runUntil([&] { return host.ready && tablet.ready; })) << server->transcriptText();
    ASSERT_TRUE(h->runUntil([&] {
        for (const auto& event : server->events("metering")) {
            if (event.value("accepted", false)) return true;
        }
        return false;
    })) << server->transcriptText();
    EXPECT_FALSE(server->billingClosed());

    // The probe starts 15 s after the relay commit (each wait lasts 30 s).
    bool moved = false;
    for (int i = 0; i < 4 && !moved; ++i)
        moved = h->runUntil([&] { return tablet.confirmed && host.confirmed; });
    ASSERT_TRUE(moved) << server->transcriptText();
    EXPECT_TRUE(tablet.direct);
    ASSERT_TRUE(h->runUntil([&] { return server->billingClosed(); })) << server->transcriptText();
    EXPECT_FALSE(tablet.closed);
    EXPECT_FALSE(host.closed);
}

}  // namespace
}  // namespace slate::test
