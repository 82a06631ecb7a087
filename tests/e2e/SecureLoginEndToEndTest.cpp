// The Windows sign-in channel end to end: an in-process receiver paired with
// the sample host, which opens the channel with "secureLoginHello", checks
// the receiver's proof, reports the sign-in screen locked in a sealed
// "SL71" record and opens the receiver's sealed records.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/PairedReceiverTest.h"
#include "pairing/SecureLoginPairing.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

class SecureLoginEndToEnd : public PairedReceiverTest {
protected:
    VideoReceiverCallbacks receiverCallbacks() override {
        auto callbacks = screen->callbacks();
        callbacks.onSecureLoginState = [this](bool locked) {
            if (locked) lockedSeen = true;
            if (!locked && lockedSeen) unlockedAgain = true;
        };
        return callbacks;
    }
    std::vector<std::string> pairingArguments() const override { return {"--os", "windows"}; }

    std::string signInCode() {
        ProgramRun printing({"samplehost", "--state", hostState.string(), "--print-secure-login-code"});
        EXPECT_EQ(printing.wait(), 0) << printing.output();
        std::string code = printing.output();
        return code.substr(0, code.find('\n'));
    }

    std::unique_ptr<ProgramRun> runHost() {
        std::ofstream(dir / "script.jsonl") << Json{{"expect", "endOfTest"}, {"within", 60}}.dump() << "\n";
        return std::make_unique<ProgramRun>(std::vector<std::string>{
            "samplehost", "--state", hostState.string(), "--connect", "127.0.0.1:" + std::to_string(port),
            "--seconds", "0", "--secure-login", "--script", (dir / "script.jsonl").string(), "--report",
            (dir / "report.json").string()});
    }

    Json finish(ProgramRun& host) {
        receiver->sendControl({{"type", "endOfTest"}});
        EXPECT_EQ(host.wait(), 0) << host.output();
        return readJSONFile(dir / "report.json");
    }

    std::vector<Json> connectionEvents() {
        std::vector<Json> events;
        std::ifstream in(dir / "Documents" / "connection-events.jsonl");
        for (std::string line; std::getline(in, line);) events.push_back(Json::parse(line, nullptr, false));
        return events;
    }
    bool recorded(const std::string& stage) {
        for (const auto& event : connectionEvents()) {
            if (event.value("stage", "") == stage) return true;
        }
        return false;
    }

    std::atomic<bool> lockedSeen{false};
    std::atomic<bool> unlockedAgain{false};
};

TEST_F(SecureLoginEndToEnd, WithTheSharedKeyTheHelloIsAnsweredAndSealedRecordsFlowBothWays) {
    const std::string code = signInCode();
    ASSERT_TRUE(code.starts_with("SL1."));
    ASSERT_TRUE(SecureLoginPairing(secrets).enroll(code));

    auto host = runHost();
    ASSERT_TRUE(eventually([&] { return lockedSeen.load(); })) << host->output();
    EXPECT_TRUE(recorded("secure-login-response-submitted"));
    // While the sign-in screen is locked, typed text leaves sealed.
    receiver->sendText("1234", false);
    // The host opens it and answers, sealed, that the screen is unlocked.
    ASSERT_TRUE(eventually([&] { return unlockedAgain.load(); })) << host->output();
    const Json report = finish(*host);
    EXPECT_EQ(report["secureLogin"], "proof ok");
    std::vector<Json> replies;
    for (const auto& message : report["controlMessages"]) {
        if (message.value("type", "") == "secureLoginHello") replies.push_back(message);
    }
    ASSERT_EQ(replies.size(), 1u);
    // The host's id came in upper case and is echoed unchanged.
    EXPECT_EQ(replies[0]["hostId"], uuid::upper(hostID));
    EXPECT_EQ(replies[0]["v"], 1);
    ASSERT_EQ(report["secureLoginReceived"].size(), 1u) << report.dump();
    const Json typed = Json::parse(report["secureLoginReceived"][0].get<std::string>());
    EXPECT_EQ(typed.value("type", ""), "legacyText");
    EXPECT_EQ(typed.value("text", ""), "1234");
    // The text never went out in the clear.
    for (const auto& message : report["controlMessages"]) EXPECT_NE(message.value("type", ""), "legacyText");
    // No key or code text in the diagnostics.
    std::ifstream events(dir / "Documents" / "connection-events.jsonl");
    const std::string all((std::istreambuf_iterator<char>(events)), {});
    EXPECT_EQ(all.find(code.substr(code.rfind('.') + 1)), std::string::npos);
}

TEST_F(SecureLoginEndToEnd, WithoutTheKeyTheCredentialIsReportedUnavailableAndNothingIsSent) {
    (void)signInCode();  // the host has a key; the receiver was never given it
    auto host = runHost();
    ASSERT_TRUE(eventually([&] { return recorded("secure-login-credential-unavailable"); }))
        << host->output();
    receiver->sendText("1234", false);
    const Json report = finish(*host);
    EXPECT_EQ(report["secureLogin"], "");
    for (const auto& message : report["controlMessages"])
        EXPECT_NE(message.value("type", ""), "secureLoginHello");
    EXPECT_TRUE(report["secureLoginReceived"].empty());
    EXPECT_FALSE(lockedSeen.load());
}

}  // namespace
}  // namespace slate::test
