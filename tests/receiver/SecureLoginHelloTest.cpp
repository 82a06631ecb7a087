// A host's "secureLoginHello" on an in-process receiver, the test playing
// the host on a plain socket: which hellos are answered, what the answer
// echoes, and which events the attempt leaves.

#include <gtest/gtest.h>

#include <fstream>

#include "pairing/SecureLoginPairing.h"
#include "platform/Encoding.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"

namespace slate::test {
namespace {

const std::string kSignInHost = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

class SecureLoginHello : public ::testing::Test {
protected:
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        rig.receiver->setDelegate(screen);
        rig.receiver->setCallbacks(screen->callbacks());
        rig.startPaired(host);
        ASSERT_TRUE(SecureLoginPairing(rig.secrets)
                        .enroll("SL1." + kSignInHost + "." + encoding::base64Url(Bytes(32, 4))));
        link = rig.connectPaired(host);
        ASSERT_TRUE(link->readMessage("hello"));
    }

    // Sends `hello`, then a ping; returns the receiver's answer to the hello
    // when one came before the pong.
    std::optional<Json> answer(const Json& hello) {
        EXPECT_TRUE(link->send(hello));
        const double t = ++pings;
        EXPECT_TRUE(link->send({{"type", "ping"}, {"t", t}}));
        std::optional<Json> reply;
        for (;;) {
            auto message = link->readFrame();
            if (!message) {
                ADD_FAILURE() << "no pong";
                return reply;
            }
            if (message->value("type", "") == "secureLoginHello") reply = *message;
            if (message->value("type", "") == "pong" && (*message)["t"] == t) return reply;
        }
    }

    std::vector<std::string> stages() {
        std::vector<std::string> out;
        std::ifstream in(rig.dir / "Documents" / "connection-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = Json::parse(line, nullptr, false);
            const std::string stage = event.value("stage", "");
            if (stage.starts_with("secure-login")) out.push_back(stage);
        }
        return out;
    }

    static Json hello(const std::string& hostId, std::size_t headerBytes = 24, Json v = 1) {
        return {{"type", "secureLoginHello"},
                {"v", v},
                {"hostId", hostId},
                {"header", encoding::base64(Bytes(headerBytes, 9))}};
    }

    std::shared_ptr<RecordingStreamsScreen> screen = std::make_shared<RecordingStreamsScreen>();
    ReceiverRig rig;
    HostIdentity host;
    std::unique_ptr<HostSocket> link;
    int pings = 0;
};

TEST_F(SecureLoginHello, MalformedHellosAreIgnoredWithoutAnEvent) {
    const Json cases[] = {
        hello(kSignInHost, 24, 2),
        hello(kSignInHost, 24, true),
        hello(kSignInHost, 24, 1.0),
        hello(kSignInHost, 23),
        hello(kSignInHost, 25),
        hello(kSignInHost.substr(1)),
        hello("3F2504E0_4F89-11D3-9A0C-0305E82C3301"),
        {{"type", "secureLoginHello"}, {"v", 1}, {"hostId", kSignInHost}, {"header", "not base64!"}},
        {{"type", "secureLoginHello"}, {"v", 1}, {"header", encoding::base64(Bytes(24, 9))}},
    };
    for (const auto& bad : cases) EXPECT_EQ(answer(bad), std::nullopt) << bad.dump();
    EXPECT_TRUE(stages().empty());
}

TEST_F(SecureLoginHello, AKnownHostIsAnsweredOnceAndItsIdEchoedUnchanged) {
    // An unknown host: no answer, the credential is reported unavailable.
    EXPECT_EQ(answer(hello("0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c")), std::nullopt);
    const std::string mixed = "3f2504E0-4f89-11D3-9a0c-0305E82C3301";
    auto reply = answer(hello(mixed));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["hostId"], mixed);
    EXPECT_EQ((*reply)["v"], 1);
    EXPECT_EQ(encoding::fromBase64((*reply)["header"].get<std::string>())->size(), 24u);
    // The proof record: a 5-byte word sealed (+17 bytes).
    EXPECT_EQ(encoding::fromBase64((*reply)["proof"].get<std::string>())->size(), 22u);
    EXPECT_EQ(reply->size(), 5u);
    // The first accepted hello of a link wins, whatever the next one names.
    EXPECT_EQ(answer(hello(kSignInHost)), std::nullopt);
    EXPECT_EQ(stages(), (std::vector<std::string>{"secure-login-credential-unavailable",
                                                  "secure-login-response-submitted"}));
}

}  // namespace
}  // namespace slate::test
