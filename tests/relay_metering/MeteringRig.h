#pragma once
// The usage side connection's rig: the test account service and the test
// relay on 127.0.0.1 behind one certificate authority made for the run, the
// relay checking usage grants against the grants the service issued, and a
// signed-in account client on a main queue the test drains; a remote
// client end of a metered session on a queue of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/TestAccountService.h"
#include "relay/RelayMeteringSideConnection.h"
#include "relay/RemoteRig.h"

namespace slate::test {

// The test relay checking usage grants against the grants the account
// service issued, with extra `knobs`.
class MeteringRelay : public TestRelay {
public:
    MeteringRelay(const TestCertificates& certificates, const std::filesystem::path& grants,
                  std::vector<std::string> knobs = {})
        : TestRelay(certificates, withGrants(grants, std::move(knobs))) {}

    std::string transcriptText() const { return transcriptOf(*this); }
    // The transcript's events of one kind, in order.
    std::vector<nlohmann::json> events(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        std::istringstream lines(transcriptText());
        for (std::string line; std::getline(lines, line);) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == kind) found.push_back(event);
        }
        return found;
    }
    // Whether the relay accepted a usage side connection.
    bool meteringAccepted() const {
        for (const auto& event : events("metering")) {
            if (event.value("accepted", false)) return true;
        }
        return false;
    }
    // Whether the relay saw the billing connection close.
    bool billingClosed() const {
        for (const auto& event : events("close")) {
            if (event.value("who", "") == "media/billing") return true;
        }
        return false;
    }

private:
    static std::vector<std::string> withGrants(const std::filesystem::path& grants, std::vector<std::string> knobs) {
        knobs.insert(knobs.begin(), {"--grants", grants.string()});
        return knobs;
    }
};

// One remote client of a metered session on a queue of its own; the test
// polls its flags while it drains the account's main queue. Without
// `relayUpgrade` the direct attempt fails at once and the session runs on
// the relay; with it only the session's own direct attempt fails, so the
// session commits to the relay and the relay upgrade may move it to the
// direct path later.
struct MeteredRemoteEnd {
    MeteredRemoteEnd(RelayRole role, const RelayInvitation& invitation, std::uint16_t signalPort,
                     const std::filesystem::path& ca, RelayMeteringSettings metering, bool relayUpgrade = false)
        : queue(std::make_shared<ThreadQueue>("test.metering.remote")) {
        P2PRemoteClientOptions options;
        nlohmann::json info = {{"P2PSignalingPort", signalPort}};
        if (relayUpgrade) {
            info["P2PRelayUpgrade"] = true;
            info["P2PICEServers"] = nlohmann::json::array();
        }
        options.info = InfoPlist(std::move(info));
        options.extraCaFile = ca;
        options.metering = std::move(metering);
        if (relayUpgrade)
            options.directRtc = std::make_shared<FailFirstPeer>();
        else
            options.directRtc = std::make_shared<NoDirectPath>();
        client = P2PRemoteClient::create(role, invitation, queue, relayUpgrade, false, std::move(options));
        client->onReady = [this] { ready = true; };
        client->onPath = [this](const std::string& path) {
            direct = path == P2PRemoteClient::directDescription;
        };
        client->onDiagnostic = [this](const std::string& line) {
            if (line == "p2p upgrade direct confirmed") confirmed = true;
        };
        client->onClosed = [this](std::optional<RelayClientError>) { closed = true; };
    }
    ~MeteredRemoteEnd() {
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

class RelayMeteringTest : public AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        h = std::make_unique<AccountHarness>(service->url(), certificates.caFile(), dir.path() / "store");
        ASSERT_TRUE(h->client->restore());
        ASSERT_TRUE(h->signIn(*service, "meter@example.com"));
    }

    std::unique_ptr<MeteringRelay> relay(std::vector<std::string> knobs = {}) {
        return std::make_unique<MeteringRelay>(certificates, service->grantFile(), std::move(knobs));
    }

    RelayMeteringSettings settings(const MeteringRelay& relay) {
        RelayMeteringSettings made;
        made.enabled = true;
        made.meteredHost = "127.0.0.1";
        made.meteredPort = relay.mediaPort();
        made.extraCaFile = certificates.caFile();
        made.account = h->client;
        made.accountQueue = h->main;
        return made;
    }

    // Drains the main queue for `seconds` of real time.
    void runFor(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        h->runUntil([&] { return std::chrono::steady_clock::now() >= until; });
    }

    // Every grant the service issued.
    std::vector<std::string> issuedGrants() {
        std::vector<std::string> grants;
        std::ifstream in(service->grantFile());
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object()) grants.push_back(entry.value("grant", ""));
        }
        return grants;
    }

    std::unique_ptr<AccountHarness> h;
};

}  // namespace slate::test
