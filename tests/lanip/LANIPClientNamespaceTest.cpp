// The LAN-IP pairing client end to end. Private addresses are the only ones
// the client dials (127.0.0.1 is refused by its address rule), so each test
// makes a network namespace of its own for the host, joined to this test
// program's private namespace by a veth pair with 10.x addresses; nothing
// reaches the machine's real network. Hosts: the sample host (with its
// misbehaviours) and an independent Node host on libsodium-wrappers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "e2e/ProgramRun.h"
#include "interop/NodePeer.h"
#include "pairing/lanip/LANIPPairingClient.h"
#include "pairing/lanip/LANIPSigningPins.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "support/FileAndTime.h"
#include "support/HostNamespace.h"
#include "support/NetworkIsolation.h"
#include "support/TempDir.h"

namespace slate {
namespace {

using test::realWallMs;

namespace fs = std::filesystem;
using Outcome = Result<LANIPPairing::Grant, LANIPPairingClient::Error>;

const std::string kReceiverID = "6c1f3a1e-8a8b-4c39-9d6e-2b7f0e4a9c11";

using test::HostNamespace;

class LANIPClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        if (!test::isolation().realRoot) GTEST_SKIP() << "needs root to make network namespaces";
        static int next = 0;
        ++next;
        ns = std::make_unique<HostNamespace>("lanip", "10.77." + std::to_string(next), next);
        if (!ns->ok()) GTEST_SKIP() << "cannot make a namespace with a veth pair here";
        clock->setWallMs(realWallMs());
        client = LANIPPairingClient::create(*main, [this](std::string_view host) { return pins.read(host); });
    }
    void TearDown() override {
        if (main) main->sync([this] { client.reset(); });
        if (main) main->stop();
    }

    std::unique_ptr<test::ProgramRun> sampleHost(const std::string& answer) {
        auto host = std::make_unique<test::ProgramRun>(
            ns->inside({std::string(SLATE_BINARY_DIR) + "/bin/samplehost", "--state", (dir / "host").string(),
                        "--os", "macos", "--name", "Sample Mac", "--lanip-listen", ns->address() + ":9001",
                        "--lanip-answer", answer, "--seconds", "120"}));
        EXPECT_TRUE(host->waitForOutput("lanip: listening")) << host->output();
        return host;
    }

    // Starts a pairing on the client's queue; the future holds its outcome.
    std::future<Outcome> start(const std::string& ip) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        main->sync([&] {
            auto started = client->start(ip, kReceiverID, "Test iPad", [promise](Outcome outcome) {
                promise->set_value(std::move(outcome));
            });
            EXPECT_TRUE(started) << ip;
        });
        return future;
    }

    static Outcome await(std::future<Outcome>& future) {
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    test::TempDir dir;
    std::unique_ptr<HostNamespace> ns;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ThreadQueue> main = std::make_shared<ThreadQueue>("main", clock);
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    LANIPSigningPins pins{secrets};
    std::shared_ptr<LANIPPairingClient> client;
};

TEST_F(LANIPClientEndToEnd, PairsWithTheSampleHostPinsItsKeyOnceAndDeniesAChangedKey) {
    std::string host;
    Bytes key;
    for (int round = 0; round < 2; ++round) {
        auto sample = sampleHost("approve");
        auto future = start(ns->address());
        auto outcome = await(future);
        ASSERT_TRUE(outcome) << sample->output();
        EXPECT_EQ(outcome->parsed.name, "Sample Mac");
        EXPECT_EQ(outcome->parsed.os, "macos");
        EXPECT_TRUE(sample->waitForOutput("lanip: granted host=" + outcome->parsed.host));
        // The computers list pins after a success; the second round finds
        // the same key pinned and writes nothing.
        ASSERT_TRUE(pins.save(outcome->hostKey, outcome->parsed.host, 1000 + round));
        if (round == 0) {
            host = outcome->parsed.host;
            key = outcome->hostKey;
        } else {
            EXPECT_EQ(outcome->parsed.host, host);
            EXPECT_EQ(outcome->hostKey, key);
        }
        EXPECT_EQ(sample->wait(), 0);
    }
    auto record = secrets->read(LANIPSigningPins::kService, host);
    ASSERT_TRUE(record);
    EXPECT_EQ(nlohmann::json::parse(toString(*record))["created"], 1000);

    // The host comes back with another signing key: denied, pin unchanged.
    fs::remove(dir / "host" / "signing.seed");
    auto changed = sampleHost("approve");
    auto future = start(ns->address());
    auto outcome = await(future);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), LANIPPairingClient::Error(LANPairingError::denied));
    EXPECT_EQ(**pins.read(host), key);
}

TEST_F(LANIPClientEndToEnd, PairsWithAnIndependentNodeHost) {
    if (auto missing = test::NodePeer::prepare()) GTEST_SKIP() << *missing;
    test::ProgramRun node(ns->inside(
        {"/usr/bin/env", "NODE_PATH=" + std::string(SLATE_BINARY_DIR) + "/interop-node/node_modules", "node",
         std::string(SLATE_SOURCE_DIR) + "/tests/lanip/lanip-host.js", ns->address(), "9001",
         std::string(LANIPPairing::kGrantLabel)}));
    ASSERT_TRUE(node.waitForOutput("lanip: listening")) << node.output();
    auto future = start(ns->address());
    auto outcome = await(future);
    ASSERT_TRUE(outcome) << node.output();
    EXPECT_EQ(outcome->parsed.name, "Node Mac");
    EXPECT_TRUE(node.waitForOutput("lanip: granted host=" + outcome->parsed.host));
    EXPECT_EQ(pins.read(outcome->parsed.host).value(), std::nullopt);  // the client never pins
}

TEST_F(LANIPClientEndToEnd, HostMisbehaviourTable) {
    struct Case {
        const char* answer;
        LANPairingError expected;
    } cases[] = {
        {"refuse", LANPairingError::denied},  // closed without a frame
        {"short", LANPairingError::denied},   // 4 length bytes, then close
        {"length0", LANPairingError::invalid},
        {"length16385", LANPairingError::invalid},  // refused without reading a body
    };
    for (const auto& c : cases) {
        auto sample = sampleHost(c.answer);
        auto future = start(ns->address());
        auto outcome = await(future);
        ASSERT_FALSE(outcome) << c.answer;
        EXPECT_EQ(outcome.error(), LANIPPairingClient::Error(c.expected)) << c.answer;
        sample->stop();
    }
}

TEST_F(LANIPClientEndToEnd, AHostThatNeverAnswersEndsAfterSixtyVirtualSeconds) {
    auto sample = sampleHost("silent");
    auto future = start(ns->address());
    ASSERT_TRUE(sample->waitForOutput("lanip: silent"));
    clock->advance(59.5);
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    clock->advance(0.6);
    auto outcome = await(future);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), LANIPPairingClient::Error(LANPairingError::expired));
}

TEST_F(LANIPClientEndToEnd, RefusedAddressesFailAtOnceAndAReplacedAttemptNeverCompletes) {
    bool called = false;
    main->sync([&] {
        for (const char* address : {"127.0.0.1", "192.0.2.1", "10.0.0.1 "}) {
            EXPECT_EQ(client->start(address, kReceiverID, "iPad", [&](Outcome) { called = true; }).error(),
                      LANPairingError::invalid)
                << address;
        }
        EXPECT_EQ(client->start(ns->address(), "NOT-LOWER", "iPad", [&](Outcome) { called = true; }).error(),
                  LANPairingError::invalid);
    });
    // A running attempt abandoned by a refused start, or by cancel(), never
    // completes, whatever its connection does afterwards; the next works.
    for (bool byCancel : {false, true}) {
        auto silent = sampleHost("silent");
        bool abandonedCalled = false;
        main->sync([&] {
            ASSERT_TRUE(
                client->start(ns->address(), kReceiverID, "iPad", [&](Outcome) { abandonedCalled = true; }));
        });
        ASSERT_TRUE(silent->waitForOutput("lanip: silent"));
        main->sync([&] {
            if (byCancel) {
                client->cancel();
            } else {
                EXPECT_FALSE(client->start("127.0.0.1", kReceiverID, "iPad", [&](Outcome) { called = true; }));
            }
        });
        silent->stop();      // the abandoned connection closes
        clock->advance(61);  // and its time-out is gone with it
        main->sync([] {});
        EXPECT_FALSE(abandonedCalled) << byCancel;
    }
    // The host stamps its code with the real clock; ours moved on 122 s.
    clock->setWallMs(realWallMs());
    auto good = sampleHost("approve");
    auto future = start(ns->address());
    EXPECT_TRUE(await(future).has_value());
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace slate
