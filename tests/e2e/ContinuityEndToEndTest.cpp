// The receiver program across background and foreground, with the sample
// host as a separate process: SIGUSR1 sends the receiver to the background
// (30-second budget), SIGUSR2 brings it back. A short stay keeps the LAN
// link and the picture comes back after the host's "pong"; a host that does
// not answer the ping gets a rebuilt connection; a host that goes silent is
// released by the watchdog; and an address change while away is refused.
// What happened is read from the receiver's "connection-events.jsonl".

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ConnectionEvents.h"
#include "e2e/ProgramsTest.h"
#include "platform_video/H264Fixtures.h"
#include "support/ShellCommand.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ContinuityEndToEnd : public ProgramsTest {
protected:
    std::unique_ptr<ProgramRun> startReceiver() { return startPairedReceiver(pairingCode()); }

    // The sample host dialling `address`, streaming the test pattern for a
    // long while, with `extra` options.
    std::unique_ptr<ProgramRun> startHost(const std::vector<std::string>& extra = {},
                                          const std::string& address = "127.0.0.1") {
        const H264Fixture& fixture = h264Fixture(kFixture720);
        EXPECT_FALSE(fixture.frameMd5.empty());
        std::vector<std::string> args = {"samplehost",
                                         "--state",
                                         hostState.string(),
                                         "--connect",
                                         address + ":" + std::to_string(port),
                                         "--seconds",
                                         "60",
                                         "--video",
                                         (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string(),
                                         "--report",
                                         (dir / "host.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(args);
    }

    ConnectionEvents events{data};
};

TEST_F(ContinuityEndToEnd, AShortStayKeepsTheLANLinkAndThePictureComesBackAfterThePong) {
    auto receiver = startReceiver();
    auto host = startHost();
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host->output();

    events.sendAway(*receiver);
    events.bringBack(*receiver);
    ASSERT_TRUE(events.waitFor("foreground-lan-reuse")) << events.text() << receiver->output();
    ASSERT_TRUE(events.waitFor("foreground-pong")) << events.text() << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("foreground continuity pong acknowledged")) << receiver->output();
    // The picture returns on the same link within the 8-second check.
    EXPECT_TRUE(receiver->waitForOutput("video: first frame shown", 2)) << receiver->output();

    const auto all = events.stages();
    const auto at = [&](const std::string& stage) { return std::find(all.begin(), all.end(), stage); };
    EXPECT_LT(at("background"), at("foreground"));
    EXPECT_LT(at("foreground"), at("foreground-lan-reuse"));
    EXPECT_LT(at("foreground-lan-reuse"), at("foreground-pong"));
    EXPECT_EQ(events.count("foreground-lan-pong-timeout"), 0u) << events.text();
    EXPECT_EQ(events.count("fresh-lan-video-unpaused"), 1u) << "one connection only\n" << events.text();
    EXPECT_FALSE(receiver->printed("no picture within")) << receiver->output();

    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host->wait();
    std::ifstream report(dir / "host.json");
    const auto hostReport = Json::parse(report, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    EXPECT_GE(hostReport.value("pingsAnswered", 0), 1) << hostReport.dump(2);
}

TEST_F(ContinuityEndToEnd, AHostThatDoesNotAnswerThePingGetsARebuiltConnectionAfterThreeSeconds) {
    auto receiver = startReceiver();
    auto host = startHost({"--no-pong"});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host->output();

    events.sendAway(*receiver);
    events.bringBack(*receiver);
    ASSERT_TRUE(events.waitFor("foreground-lan-reuse")) << events.text();
    ASSERT_TRUE(events.waitFor("foreground-lan-pong-timeout")) << events.text() << receiver->output();
    // Three seconds on the receiver's own clock, from the reuse that sent
    // the ping to the timeout, as its event log records them (to the
    // millisecond, both truncated).
    EXPECT_GE(events.timestamp("foreground-lan-pong-timeout") - events.timestamp("foreground-lan-reuse"),
              3.0 - 0.001)
        << events.text();
    EXPECT_EQ(events.count("foreground-pong"), 0u);
    // The rebuild closed the kept link and listens again.
    EXPECT_TRUE(receiver->waitForOutput("receiver listener stage=ready", 2)) << receiver->output();
    EXPECT_NE(host->wait(), -1);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

TEST_F(ContinuityEndToEnd, AHostThatGoesSilentIsReleasedAfterMoreThanSixSeconds) {
    auto receiver = startReceiver();
    auto host = startHost({"--silent-after", "1"});
    ASSERT_TRUE(receiver->waitForOutput("status: Connected")) << receiver->output() << host->output();
    // Silent from one second after the session start, released only once
    // more than six seconds passed: the silence is the receiver's own
    // measure (from the last data it received to the watchdog's look), so
    // a busy machine that prints or reads the lines late does not shift it.
    const std::smatch released =
        receiver->waitForMatch(std::regex(R"(watchdog: lan link silent for ([0-9.]+) s)"), 30s);
    ASSERT_FALSE(released.empty()) << receiver->output();
    EXPECT_GE(std::stod(released[1]), 6.0) << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("connected: no")) << receiver->output();
    host->stop(SIGTERM);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

TEST_F(ContinuityEndToEnd, AnAddressChangeWhileAwayIsRefusedAndTheConnectionRebuilt) {
    // An interface of our own in the private namespace, whose address the
    // test changes while the receiver is away.
    if (!run("ip link add ct0 type dummy") && !run("ip link add ct0 type veth peer name ct1")) {
        GTEST_SKIP() << "cannot add a dummy or veth interface";
    }
    ASSERT_TRUE(run("ip addr add 10.213.7.1/24 dev ct0"));
    ASSERT_TRUE(run("ip link set ct0 up"));
    run("ip link set ct1 up");

    auto receiver = startReceiver();
    auto host = startHost({}, "10.213.7.1");
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host->output();

    events.sendAway(*receiver);
    ASSERT_TRUE(run("ip addr del 10.213.7.1/24 dev ct0"));
    ASSERT_TRUE(run("ip addr add 10.213.7.2/24 dev ct0"));
    // The path monitor's report is asynchronous: come back only once the
    // receiver has seen the change.
    ASSERT_TRUE(receiver->waitForOutput("network path changed while away")) << receiver->output();
    events.bringBack(*receiver);

    ASSERT_TRUE(events.waitFor("foreground-lan-rejected/network-changed"))
        << events.text() << receiver->output();
    EXPECT_EQ(events.count("foreground-lan-reuse"), 0u) << events.text();
    EXPECT_TRUE(receiver->waitForOutput("receiver listener stage=ready", 2)) << receiver->output();
    host->stop(SIGTERM);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    run("ip link del ct0");
}

}  // namespace
}  // namespace slate::test
