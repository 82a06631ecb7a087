// The sample host's remote mode against our tablet end, through the test
// relay: the host end signals, answers the direct attempt with the project's
// own ICE stack, selects the direct path or the relay and waits for the ack,
// then runs the same host link as on the LAN ("hello" answered with
// "welcome", "ping" with "pong").

#include <gtest/gtest.h>

#include <fstream>

#include "platform_video/H264Fixtures.h"
#include "relay/RemoteRig.h"
#include "support/TempDir.h"

namespace slate::test {
namespace {

// Host link payloads (4-byte length and payload) read from `bytes`.
std::vector<Bytes> payloads(const Bytes& bytes) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        const std::uint32_t length = readBE32(bytes.data() + at);
        if (bytes.size() - at - 4 < length) break;
        out.emplace_back(bytes.begin() + at + 4, bytes.begin() + at + 4 + length);
        at += 4 + length;
    }
    return out;
}

std::vector<nlohmann::json> controlMessages(const Bytes& bytes) {
    std::vector<nlohmann::json> out;
    for (const auto& payload : payloads(bytes)) {
        if (payload.empty() || payload[0] != '{') continue;
        auto parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
        if (parsed.is_object()) out.push_back(parsed);
    }
    return out;
}

// The H.264 access units among the payloads, joined.
Bytes videoStream(const Bytes& bytes) {
    Bytes out;
    for (const auto& payload : payloads(bytes)) {
        if (payload.size() >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1) {
            out.insert(out.end(), payload.begin(), payload.end());
        }
    }
    return out;
}

Bytes controlFrame(const nlohmann::json& message) {
    const std::string text = message.dump();
    Bytes out(4 + text.size());
    writeBE32(out.data(), static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), out.begin() + 4);
    return out;
}

// Runs the tablet end against the sample host; with `direct` the tablet's
// direct attempt may open, otherwise it fails at once and the host selects
// the relay.
void playAgainstSampleHost(bool direct) {
    const auto& fixture = h264Fixture(kFixture720);
    ASSERT_FALSE(fixture.accessUnits.empty());
    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();
    TempDir dir;
    std::ofstream(dir / "invitation.txt") << invitation.encodedCode() << "\n";

    RemoteProbe tablet(RelayRole::ipad, invitation, certificates, remoteInfo(relay), Clock::system(), direct);
    tablet.start();
    ChildProcess host({std::string(SLATE_BINARY_DIR) + "/bin/samplehost", "--state", (dir / "state").string(),
                       "--remote-invitation", (dir / "invitation.txt").string(), "--relay-ca",
                       certificates.caFile().string(), "--signal-port", std::to_string(relay.signalPort()),
                       "--seconds", "3", "--report", (dir / "report.json").string(), "--video",
                       (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string(), "--fps", "10"});
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe() << host.output();
    const std::string path = direct ? "P2P直连 · 已加密" : "中继连接 · 已加密";
    EXPECT_EQ(tablet.paths(), std::vector<std::string>{path}) << tablet.describe();
    EXPECT_FALSE(host.waitForMatch(std::regex("remote path " + path)).empty()) << host.output();

    EXPECT_FALSE(
        tablet.send(controlFrame({{"type", "hello"}, {"panel", {{"width", 1024}, {"height", 768}}}})));
    EXPECT_FALSE(tablet.send(controlFrame({{"type", "ping"}, {"t", 42}})));
    bool welcomed = false, ponged = false;
    for (int i = 0; i < 100 && !(welcomed && ponged); ++i) {
        for (const auto& message : controlMessages(tablet.received())) {
            if (message.value("type", "") == "welcome") welcomed = true;
            if (message.value("type", "") == "pong" && message.value("t", 0) == 42) ponged = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(welcomed) << host.output();
    EXPECT_TRUE(ponged) << host.output();

    // After "welcome" the recorded picture follows, access unit by access
    // unit, exactly as the host sends it on the LAN.
    Bytes expected;
    for (const auto& unit : fixture.accessUnits) expected.insert(expected.end(), unit.begin(), unit.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a dozen units at 10 per second
    const Bytes video = videoStream(tablet.received());
    ASSERT_GE(video.size(), fixture.accessUnits[0].size()) << host.output();
    const std::size_t compared = std::min(video.size(), expected.size());
    EXPECT_TRUE(std::equal(video.begin(), video.begin() + compared, expected.begin()));

    EXPECT_EQ(host.wait(), 0) << host.output();
    std::ifstream in(dir / "report.json");
    const auto report = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.value("handshake", ""), "ok");
    EXPECT_EQ(report["hello"].value("type", ""), "hello");
    // The invitation's code never reaches the host's output.
    EXPECT_EQ(host.output().find(invitation.encodedCode()), std::string::npos);
    // Nor do descriptions or ICE credentials, on either end.
    for (std::string secret : {"ice-pwd", "a=fingerprint", "ice-ufrag"}) {
        EXPECT_EQ(host.output().find(secret), std::string::npos) << secret;
        for (const auto& line : tablet.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST(SampleHostRemote, PlaysTheHostEndOfARemoteSessionAndRunsTheHostLinkOverTheRelay) {
    playAgainstSampleHost(false);
}

TEST(SampleHostRemote, AnswersTheDirectAttemptAndRunsTheHostLinkOverTheDirectChannel) {
    playAgainstSampleHost(true);
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

// With --multi-socket-probe the host end offers the multi-socket punch in
// its hello; without it the key is absent.
TEST(SampleHostRemote, OffersTheMultiSocketPunchWhenAsked) {
    for (bool offered : {true, false}) {
        TestCertificates certificates;
        TestRelay relay(certificates);
        const auto invitation = relay.invitation();
        TempDir dir;
        std::ofstream(dir / "invitation.txt") << invitation.encodedCode() << "\n";
        ScriptedSignal tablet(RelayRole::ipad, invitation, relay, certificates);
        tablet.start();
        std::vector<std::string> args = {std::string(SLATE_BINARY_DIR) + "/bin/samplehost", "--state",
                                         (dir / "state").string(), "--remote-invitation",
                                         (dir / "invitation.txt").string(), "--relay-ca",
                                         certificates.caFile().string(), "--signal-port",
                                         std::to_string(relay.signalPort()), "--seconds", "1"};
        if (offered) args.push_back("--multi-socket-probe");
        ChildProcess host(args);
        auto hello = tablet.waitMessage("hello");
        ASSERT_TRUE(hello) << host.output();
        if (offered) {
            EXPECT_EQ((*hello)["multiSocketProbeV1"], "1");
        } else {
            EXPECT_EQ(hello->count("multiSocketProbeV1"), 0u);
        }
    }
}

}  // namespace
}  // namespace slate::test
