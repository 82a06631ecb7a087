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
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "platform_video/H264Fixtures.h"
#include "support/ShellCommand.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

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

    std::vector<std::string> stages() {
        std::vector<std::string> out;
        std::ifstream in(data / "Documents" / "connection-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = Json::parse(line, nullptr, false);
            if (event.is_object()) out.push_back(event.value("stage", ""));
        }
        return out;
    }
    // Waits (polling, bounded) until `stage` was recorded `times` times.
    bool waitForStage(const std::string& stage, std::size_t times = 1, std::chrono::seconds timeout = 20s) {
        const auto deadline = SteadyClock::now() + timeout;
        for (;;) {
            const auto all = stages();
            if (static_cast<std::size_t>(std::count(all.begin(), all.end(), stage)) >= times) return true;
            if (SteadyClock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::size_t count(const std::string& stage) {
        const auto all = stages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), stage));
    }
    std::string events() {
        std::string text;
        for (const auto& stage : stages()) text += stage + "\n";
        return text;
    }

    // Away and back, as the system would move the application.
    void sendAway(ProgramRun& receiver) {
        ::kill(receiver.pid(), SIGUSR1);
        ASSERT_TRUE(waitForStage("background")) << receiver.output();
    }
    void bringBack(ProgramRun& receiver) {
        ::kill(receiver.pid(), SIGUSR2);
        ASSERT_TRUE(waitForStage("foreground")) << receiver.output();
    }
};

TEST_F(ContinuityEndToEnd, AShortStayKeepsTheLANLinkAndThePictureComesBackAfterThePong) {
    auto receiver = startReceiver();
    auto host = startHost();
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host->output();

    sendAway(*receiver);
    bringBack(*receiver);
    ASSERT_TRUE(waitForStage("foreground-lan-reuse")) << events() << receiver->output();
    ASSERT_TRUE(waitForStage("foreground-pong")) << events() << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("foreground continuity pong acknowledged")) << receiver->output();
    // The picture returns on the same link within the 8-second check.
    EXPECT_TRUE(receiver->waitForOutput("video: first frame shown", 2)) << receiver->output();

    const auto all = stages();
    const auto at = [&](const std::string& stage) { return std::find(all.begin(), all.end(), stage); };
    EXPECT_LT(at("background"), at("foreground"));
    EXPECT_LT(at("foreground"), at("foreground-lan-reuse"));
    EXPECT_LT(at("foreground-lan-reuse"), at("foreground-pong"));
    EXPECT_EQ(count("foreground-lan-pong-timeout"), 0u) << events();
    EXPECT_EQ(count("fresh-lan-video-unpaused"), 1u) << "one connection only\n" << events();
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

    sendAway(*receiver);
    const auto back = SteadyClock::now();
    bringBack(*receiver);
    ASSERT_TRUE(waitForStage("foreground-lan-reuse")) << events();
    ASSERT_TRUE(waitForStage("foreground-lan-pong-timeout")) << events() << receiver->output();
    EXPECT_GE(SteadyClock::now() - back, 3s);
    EXPECT_EQ(count("foreground-pong"), 0u);
    // The rebuild closed the kept link and listens again.
    EXPECT_TRUE(receiver->waitForOutput("receiver listener stage=ready", 2)) << receiver->output();
    EXPECT_NE(host->wait(), -1);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

TEST_F(ContinuityEndToEnd, AHostThatGoesSilentIsReleasedAfterMoreThanSixSeconds) {
    auto receiver = startReceiver();
    auto host = startHost({"--silent-after", "1"});
    ASSERT_TRUE(receiver->waitForOutput("status: Connected")) << receiver->output() << host->output();
    const auto connected = SteadyClock::now();
    ASSERT_TRUE(receiver->waitForOutput("watchdog: lan link silent", 1, 30s)) << receiver->output();
    // Silent from one second after the session start, released only once
    // more than six seconds passed.
    EXPECT_GE(SteadyClock::now() - connected, 6s);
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

    sendAway(*receiver);
    ASSERT_TRUE(run("ip addr del 10.213.7.1/24 dev ct0"));
    ASSERT_TRUE(run("ip addr add 10.213.7.2/24 dev ct0"));
    // The path monitor's report is asynchronous: come back only once the
    // receiver has seen the change.
    ASSERT_TRUE(receiver->waitForOutput("network path changed while away")) << receiver->output();
    bringBack(*receiver);

    ASSERT_TRUE(waitForStage("foreground-lan-rejected/network-changed")) << events() << receiver->output();
    EXPECT_EQ(count("foreground-lan-reuse"), 0u) << events();
    EXPECT_TRUE(receiver->waitForOutput("receiver listener stage=ready", 2)) << receiver->output();
    host->stop(SIGTERM);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    run("ip link del ct0");
}

}  // namespace
}  // namespace slate::test
