// Remote pairing end to end: an in-process receiver on a LAN link with the
// sample host, which states its remote identity in "featureAccess" under
// the LAN session's binding and answers the receiver's "remotePairRequest"
// with a sealed grant. The permission, the saved computer and its stored
// credential, and each way the host can answer wrongly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/PairedReceiverTest.h"
#include "pairing/RelayCredentials.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemotePairingTexts.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

namespace texts = remote_pairing_texts;

class RemotePairingEndToEnd : public PairedReceiverTest {
protected:
    void configureServices(VideoReceiverServices& services) override {
        relayCredentials = std::make_shared<RelayCredentials>(services.secrets, clock);
        services.remoteCredentials = relayCredentialFunctions(relayCredentials);
        services.relayCredentials = relayCredentials;
        defaults = services.defaults;
    }
    VideoReceiverCallbacks receiverCallbacks() override {
        auto callbacks = screen->callbacks();
        callbacks.onFeatureAccess = [this](bool allowed) {
            std::lock_guard lock(mutex);
            featureAccess.push_back(allowed);
        };
        callbacks.onRemotePairingPrompt = [this](const std::optional<std::string>& text) {
            std::lock_guard lock(mutex);
            prompts.push_back(text);
        };
        return callbacks;
    }
    std::vector<std::string> pairingArguments() const override { return {"--name", "Studio Mac"}; }

    // The host keeps the link up for `seconds`, then exits and writes its report.
    std::unique_ptr<ProgramRun> runHost(const std::vector<std::string>& extra, int seconds = 4) {
        std::vector<std::string> args = {"samplehost",
                                         "--state",
                                         hostState.string(),
                                         "--connect",
                                         "127.0.0.1:" + std::to_string(port),
                                         "--seconds",
                                         std::to_string(seconds),
                                         "--report",
                                         (dir / "report.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(args);
    }
    Json finish(ProgramRun& host) {
        EXPECT_EQ(host.wait(), 0) << host.output();
        return readJSONFile(dir / "report.json");
    }
    // The host's remote identity (its invitation's room).
    std::string room() {
        std::string found;
        eventually([&] {
            for (const auto& profile : receiver->savedRemoteHosts()) found = profile.id;
            return !found.empty();
        });
        return found;
    }
    std::optional<std::string> caption(const std::string& id) {
        return receiver->remoteReadiness(id).caption;
    }
    bool captionIs(const std::string& id, std::string_view text) {
        return eventually([&] { return caption(id) == std::string(text); });
    }
    bool permission() { return defaults->boolean(VideoReceiver::kOwnerRemotePreviewKey).value_or(false); }
    std::optional<std::string> storedCode(const std::string& id) {
        return relayCredentials->load(RemoteHostProfiles::account(id));
    }

    std::shared_ptr<RelayCredentials> relayCredentials;
    std::shared_ptr<UserDefaults> defaults;
    std::mutex mutex;
    std::vector<bool> featureAccess;
    std::vector<std::optional<std::string>> prompts;
};

TEST_F(RemotePairingEndToEnd, ABoundSessionGetsThePermissionAndTheGrantSavesTheComputer) {
    auto host = runHost({"--remote-pairing", "grant"}, 8);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !featureAccess.empty() && featureAccess.back();
    })) << host->output();
    const std::string id = room();
    ASSERT_EQ(id.size(), 64u);
    // The request went out bound to the LAN session, was granted, and the
    // computer is saved with its code and the host's name.
    ASSERT_TRUE(captionIs(id, texts::kReady)) << host->output();
    ASSERT_TRUE(storedCode(id).has_value());
    EXPECT_TRUE(receiver->remoteReadiness(id).ready);
    const auto saved = receiver->savedRemoteHosts();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "Studio Mac");
    // The LAN pairing stands for it now, and the list offers its actions.
    EXPECT_TRUE(receiver->canPrepareComputer(hostID));
    EXPECT_EQ(receiver->computerReadiness(hostID).caption, std::string(texts::kReady));

    // "准备跨网" once ready asks nothing more.
    receiver->prepareComputer(hostID);
    ASSERT_TRUE(eventually([&] { return logs.count("remote bootstrap credential saved") == 1; }));

    const Json report = finish(*host);
    EXPECT_EQ(report["remotePairing"]["requests"], 1) << report.dump();
    EXPECT_EQ(report["remotePairing"]["requestProof"], "ok");
    EXPECT_EQ(report["remotePairing"]["acks"], 1);
    EXPECT_EQ(report["remotePairing"]["ackRoom"], id);
    EXPECT_EQ(report["remotePairing"]["room"], id);
    // The host printed the check code it computed.
    const std::string sas = report["remotePairing"]["sas"];
    EXPECT_NE(host->output().find("remote pairing check code " + sas), std::string::npos) << host->output();
    // Nothing secret in the diagnostics or the log.
    const std::string code = *storedCode(id);
    std::ifstream events(dir / "Documents" / "connection-events.jsonl");
    const std::string all((std::istreambuf_iterator<char>(events)), {});
    EXPECT_EQ(all.find(code.substr(4, 20)), std::string::npos);
    EXPECT_EQ(logs.count(code.substr(4, 20)), 0u);

    // Forgetting the computer deletes its credential.
    ASSERT_TRUE(receiver->removeRemoteHost(id).has_value());
    EXPECT_FALSE(storedCode(id).has_value());
    EXPECT_TRUE(receiver->savedRemoteHosts().empty());
}

// Each wrong answer leaves no credential and says why in the list.
TEST_F(RemotePairingEndToEnd, WrongAnswersStoreNothing) {
    struct Case {
        std::string answer;
        std::string_view caption;
    };
    const Case cases[] = {
        {"tamper-signature", texts::kGrantRefused},
        {"wrong-room", texts::kGrantRefused},
        {"unbound-grant", texts::kGrantRefused},
        {"confirm", texts::kBindingRefused},
        {"deny", texts::kDenied},
    };
    for (const auto& c : cases) {
        auto host = runHost({"--remote-pairing", c.answer});
        const std::string id = room();
        ASSERT_FALSE(id.empty()) << c.answer;
        EXPECT_TRUE(captionIs(id, c.caption)) << c.answer << ": " << caption(id).value_or("(none)");
        EXPECT_FALSE(storedCode(id).has_value()) << c.answer;
        EXPECT_FALSE(receiver->remoteReadiness(id).ready) << c.answer;
        const Json report = finish(*host);
        EXPECT_EQ(report["remotePairing"]["acks"], 0) << c.answer;
        // The next link asks again (one request per connection).
        ASSERT_TRUE(eventually([&] { return !receiver->isConnected(); }));
    }
    // Every "confirm" on a bound request took the prompt down, never up.
    std::lock_guard lock(mutex);
    for (const auto& prompt : prompts) EXPECT_FALSE(prompt.has_value());
}

// A request left unanswered (or answered for another request id) times
// out after 30 s and stores nothing.
TEST_F(RemotePairingEndToEnd, AnUnansweredRequestTimesOut) {
    for (const std::string answer : {"silent", "stale-request"}) {
        auto host = runHost({"--remote-pairing", answer}, 30);
        const std::string id = room();
        ASSERT_TRUE(captionIs(id, texts::kPreparing)) << answer << ": " << caption(id).value_or("(none)");
        // Virtual time moves in small steps so the host's keep-alives keep
        // the link up meanwhile.
        for (int i = 0; i < 130 && caption(id) != std::string(texts::kTimedOut); ++i) {
            clock->advance(0.25);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        EXPECT_TRUE(captionIs(id, texts::kTimedOut)) << answer << ": " << caption(id).value_or("(none)");
        EXPECT_TRUE(receiver->isConnected()) << answer;
        EXPECT_FALSE(storedCode(id).has_value()) << answer;
        host->stop();
        ASSERT_TRUE(eventually([&] { return !receiver->isConnected(); }));
    }
}

// An old host states its identity without the binding: refused over a
// LAN-paired link, so no permission and no saved computer.
TEST_F(RemotePairingEndToEnd, AnUnboundIdentityIsRefused) {
    auto host = runHost({"--remote-pairing", "grant", "--feature-access", "unbound"});
    ASSERT_TRUE(eventually([&] { return logs.count("remote identity refused: unbound") == 1; }))
        << host->output();
    EXPECT_FALSE(permission());
    EXPECT_TRUE(receiver->savedRemoteHosts().empty());
    const Json report = finish(*host);
    EXPECT_EQ(report["remotePairing"]["requests"], 0);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(featureAccess.empty());
}

// A bound identity, then an unbound one naming another room and key (as a
// party on the path could inject): the second never replaces the first.
TEST_F(RemotePairingEndToEnd, AnUnboundIdentityNeverReplacesABoundOne) {
    auto host = runHost({"--remote-pairing", "silent", "--feature-access", "bound-then-foreign"});
    ASSERT_TRUE(eventually([&] { return logs.count("remote identity refused") == 1; })) << host->output();
    EXPECT_TRUE(permission());
    const auto saved = receiver->savedRemoteHosts();
    ASSERT_EQ(saved.size(), 1u);
    const Json report = finish(*host);
    EXPECT_EQ(saved[0].id, report["remotePairing"]["room"].get<std::string>());
    EXPECT_EQ(saved[0].publicKey, report["remotePairing"]["hostPublicKey"].get<std::string>());
    EXPECT_EQ(report["remotePairing"]["requests"], 1);  // the request went to the proven identity
}

// The host takes the permission back: "remotePreview" false turns it off
// and the screen hears both answers in order.
TEST_F(RemotePairingEndToEnd, TheHostCanWithdrawThePermission) {
    std::ofstream(dir / "script.jsonl")
        << Json{{"after", 1}, {"send", {{"type", "featureAccess"}, {"remotePreview", false}}}}.dump() << "\n";
    auto host = runHost({"--remote-pairing", "grant", "--script", (dir / "script.jsonl").string()});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return featureAccess == std::vector<bool>{true, false};
    })) << host->output();
    EXPECT_FALSE(permission());
    EXPECT_TRUE(receiver->savedRemoteHosts().empty());  // no saved computer is offered without it
    finish(*host);
}

}  // namespace
}  // namespace slate::test
