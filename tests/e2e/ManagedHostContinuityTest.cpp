// A saved computer's remote session through the test relay while the
// receiver program goes to the background (SIGUSR1, a 30-second budget) and
// comes back (SIGUSR2). A short stay keeps the confirmed session: on the
// return the receiver pings the host over it, and after the "pong" the
// pictures come back on that same session, which the relay paired once and
// the host opened once. A session that ends while the receiver is away, by
// the relay going away or by the budget running out, is retired without a
// reconnection while hidden; the return opens a new session that brings the
// pictures back.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ConnectionEvents.h"
#include "e2e/ManagedHostTest.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ManagedHostContinuity : public ManagedHostTest {
protected:
    // The remote sessions the current relay has paired so far (the media
    // room of the saved computer; its signalling room pairs alongside).
    std::size_t relaySessions() const {
        std::ifstream in(relay->transcript());
        std::size_t sessions = 0;
        for (std::string line; std::getline(in, line);) {
            const auto entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == "paired" &&
                entry.value("port", "") == "media") {
                ++sessions;
            }
        }
        return sessions;
    }

    // The host run as the saved computer, writing its report at exit.
    std::unique_ptr<ProgramRun> startReportingHost(double seconds) {
        return startHost(seconds, {"--report", (dir / "host.json").string()});
    }
    Json hostReport() const {
        std::ifstream in(dir / "host.json");
        return Json::parse(in, nullptr, false);
    }

    // The receiver with the saved computer's session confirmed on the relay
    // and its pictures arriving.
    void waitForRelayPictures(ProgramRun& receiver, ProgramRun& host) {
        ASSERT_TRUE(receiver.waitForOutput("route: 中继", 1, 40s)) << receiver.output() << host.output();
        ASSERT_TRUE(receiver.waitForOutput("video: first frame shown", 1, 30s)) << receiver.output();
        ASSERT_TRUE(waitForPictures(3, 30s)) << receiver.output() << host.output();
    }

    // Leaves the foreground; the confirmed session is kept for the stay.
    void sendAwayKeepingTheSession(ProgramRun& receiver) {
        events.sendAway(receiver);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(receiver.waitForOutput("remote-short-grace preserved")) << receiver.output();
    }

    ConnectionEvents events{data};
};

TEST_F(ManagedHostContinuity, AShortStayKeepsTheRemoteSessionAndThePicturesComeBackOnItAfterThePong) {
    auto receiver = startReceiver();
    auto host = startReportingHost(90);
    waitForRelayPictures(*receiver, *host);
    if (HasFatalFailure()) return;
    // Each remote attempt starts from "not connected".
    const std::size_t disconnects = receiver->occurrences("connected: no");

    sendAwayKeepingTheSession(*receiver);
    if (HasFatalFailure()) return;
    // The program's 30-second budget gives the kept session a deadline.
    EXPECT_TRUE(events.waitFor("background-system-budget")) << events.text();
    events.bringBack(*receiver);
    if (HasFatalFailure()) return;

    // The kept session passes its checks and is proven alive by the host.
    ASSERT_TRUE(events.waitFor("foreground-reuse")) << events.text() << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("remote-short-grace resumed")) << receiver->output();
    ASSERT_TRUE(events.waitFor("foreground-pong")) << events.text() << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("foreground continuity pong acknowledged")) << receiver->output();
    // The pictures return: a first picture of the new video generation, and
    // more written after it.
    EXPECT_TRUE(receiver->waitForOutput("video: first frame shown", 2, 30s)) << receiver->output();
    const std::size_t back = pictures();
    EXPECT_TRUE(waitForPictures(back + 5, 30s)) << receiver->output() << host->output();

    const auto all = events.stages();
    const auto at = [&](const std::string& stage) { return std::find(all.begin(), all.end(), stage); };
    EXPECT_LT(at("background"), at("foreground")) << events.text();
    EXPECT_LT(at("foreground"), at("foreground-reuse")) << events.text();
    EXPECT_LT(at("foreground-reuse"), at("foreground-pong")) << events.text();
    EXPECT_EQ(events.count("background-system-expired"), 0u) << events.text();
    EXPECT_EQ(events.count("remote-closed"), 0u) << events.text();
    // Neither check after the ping tore the session down.
    EXPECT_FALSE(receiver->printed("no pong within")) << receiver->output();
    EXPECT_FALSE(receiver->printed("no picture within")) << receiver->output();

    // One session throughout: connected once, paired once by the relay,
    // opened once by the host.
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();
    EXPECT_EQ(receiver->occurrences("connected: no"), disconnects) << receiver->output();
    EXPECT_EQ(relaySessions(), 1u) << relay->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host->stop(SIGTERM);
    EXPECT_EQ(host->occurrences("remote path "), 1u) << host->output();
    const Json report = hostReport();
    ASSERT_TRUE(report.is_object()) << host->output();
    // The ping came over the kept session, and after the pong the receiver
    // said "hello" again on it.
    EXPECT_GE(report.value("pingsAnswered", 0), 1) << report.dump(2);
    EXPECT_GE(report.value("hellosReceived", 0), 2) << report.dump(2);
}

// What ends the kept session while the receiver is away.
struct EndWhileAway {
    const char* name;
    bool relayGoesAway;  // else the 30-second budget runs out
};
void PrintTo(const EndWhileAway& end, std::ostream* out) { *out << end.name; }

class ManagedHostRetired : public ManagedHostContinuity,
                           public ::testing::WithParamInterface<EndWhileAway> {};

TEST_P(ManagedHostRetired, ASessionEndedWhileAwayIsRetiredAndANewOneBringsThePicturesBack) {
    auto receiver = startReceiver();
    auto host = startReportingHost(120);
    waitForRelayPictures(*receiver, *host);
    if (HasFatalFailure()) return;
    const std::size_t disconnects = receiver->occurrences("connected: no");

    sendAwayKeepingTheSession(*receiver);
    if (HasFatalFailure()) return;
    if (GetParam().relayGoesAway) {
        relay.reset();
    } else {
        // The budget's deadline is 2 s before the 30 s run out.
        ASSERT_TRUE(events.waitFor("background-system-expired", 1, 60s))
            << events.text() << receiver->output();
    }
    // The session is retired: the receiver is no longer connected, and
    // while hidden it neither counts the end as a failure nor retries.
    ASSERT_TRUE(receiver->waitForOutput("connected: no", disconnects + 1, 30s)) << receiver->output();
    EXPECT_EQ(events.count("remote-closed"), 0u) << events.text();
    EXPECT_EQ(events.count("remote-retry"), 0u) << events.text();
    if (GetParam().relayGoesAway) {
        bringRelayBack();
        if (HasFatalFailure()) return;
    }
    // The host opens its session again and waits in the room.
    ASSERT_TRUE(host->waitForOutput("remote session ended; opening it again", 1, 30s)) << host->output();
    const std::size_t sessionsBefore = relaySessions();
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << "no new session while hidden\n"
                                                           << receiver->output();
    const std::size_t before = pictures();

    events.bringBack(*receiver);
    if (HasFatalFailure()) return;
    // Nothing is left to reuse: the receiver starts over with a new session
    // of the saved computer.
    EXPECT_TRUE(receiver->waitForOutput("connected: yes", 2, 40s)) << receiver->output() << host->output();
    EXPECT_TRUE(receiver->waitForOutput("video: first frame shown", 2, 30s)) << receiver->output();
    EXPECT_TRUE(waitForPictures(before + 5, 30s)) << receiver->output() << host->output();
    EXPECT_EQ(events.count("foreground-reuse"), 0u) << events.text();
    EXPECT_EQ(events.count("foreground-pong"), 0u) << events.text();
    EXPECT_EQ(relaySessions(), sessionsBefore + 1) << relay->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host->stop(SIGTERM);
    EXPECT_EQ(host->occurrences("remote path "), 2u) << host->output();
}

INSTANTIATE_TEST_SUITE_P(Ends, ManagedHostRetired,
                         ::testing::Values(EndWhileAway{"RelayGoesAway", true},
                                           EndWhileAway{"BudgetRunsOut", false}),
                         [](const ::testing::TestParamInfo<EndWhileAway>& info) { return info.param.name; });

}  // namespace
}  // namespace slate::test
