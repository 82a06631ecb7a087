/*
 * Tests three pieces of host presence logic. The first is HostSleepProgress, which clears the
 * host's reported sleep once visible screen progress arrives long enough after the sleep notice.
 * The second is acceptsHostWake, which admits a host wake only on the selected computer's current,
 * authenticated local session. The third is clampToInt64, which turns a JSON double into an int64
 * without overflow.
 */
#include <gtest/gtest.h>

#include <limits>

#include "streams/HostPresence.h"
#include "streams/LooseJSON.h"

namespace slate::streams {
namespace {

// Notice at 100: a picture at 107.9 (7.9 seconds later) leaves the host asleep, while one at 109
// (nine seconds later) clears it. The sample time only moves forward, and hostWake(false, ...)
// clears both the flag and the notice time.
TEST(HostSleepProgress, PicturesEightSecondsAfterTheNoticeMeanAwake) {
    HostSleepProgress progress;
    progress.hostWake(true, 100);
    progress.noteVisibleScreenProgress(107.9);
    EXPECT_TRUE(progress.hostReportsSleeping);
    progress.noteVisibleScreenProgress(109);  // nine seconds later
    EXPECT_FALSE(progress.hostReportsSleeping);
    EXPECT_EQ(progress.hostSleepNoticeAt, 100);  // the notice time stays
    EXPECT_EQ(progress.lastVisibleSampleAt, 109);

    progress.noteVisibleScreenProgress(50);  // an older picture never moves it back
    EXPECT_EQ(progress.lastVisibleSampleAt, 109);

    progress.hostWake(false, 200);
    EXPECT_FALSE(progress.hostReportsSleeping);
    EXPECT_FALSE(progress.hostSleepNoticeAt);
}

// Baseline is a plain LAN session. A public-LAN pairing also needs currentPublicLANHostID to equal
// selectedComputerID ("a"). Each refused case changes one field from the baseline.
TEST(HostWake, OnlyOnTheSelectedComputersLocalSession) {
    HostWakeRouteState lan;
    lan.intentNonceSelected = true;
    lan.sessionIsCurrentIntent = true;
    lan.isConnected = true;
    lan.connectionIsAuthenticated = true;
    lan.selectedComputerID = "a";
    EXPECT_TRUE(acceptsHostWake(lan));

    HostWakeRouteState paired = lan;
    paired.isPublicLANConnection = true;
    paired.currentPublicLANHostID = "a";
    EXPECT_TRUE(acceptsHostWake(paired));
    paired.currentPublicLANHostID = "b";  // another LAN-paired host is connected
    EXPECT_FALSE(acceptsHostWake(paired));

    struct Case {
        const char* name;
        void (*change)(HostWakeRouteState&);
    };
    const Case refused[] = {
        {"nothing selected", [](HostWakeRouteState& s) { s.intentNonceSelected = false; }},
        {"older session", [](HostWakeRouteState& s) { s.sessionIsCurrentIntent = false; }},
        {"disconnected", [](HostWakeRouteState& s) { s.isConnected = false; }},
        {"unauthenticated connection", [](HostWakeRouteState& s) { s.connectionIsAuthenticated = false; }},
        {"remote session", [](HostWakeRouteState& s) { s.hasRemoteClient = true; }},
        {"no selected computer", [](HostWakeRouteState& s) { s.selectedComputerID.reset(); }},
        {"a relay invitation for a plain LAN host",
         [](HostWakeRouteState& s) { s.relayInvitationLoaded = true; }},
    };
    for (const auto& c : refused) {
        HostWakeRouteState state = lan;
        c.change(state);
        EXPECT_FALSE(acceptsHostWake(state)) << c.name;
    }
}

// Cases show truncation toward zero (-2.9 gives -2), clamping of out-of-range values and
// infinities to the int64 limits, and NaN giving 0. 9223372036854775808.0 is 2^63, one past the
// largest int64, so it clamps to kMax, while -2^63 is exactly kMin.
TEST(LooseJSON, ClampsBeforeConverting) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::pair<double, std::int64_t> cases[] = {
        {0.0, 0},
        {-2.9, -2},
        {2.9, 2},
        {1e300, kMax},
        {-1e300, kMin},
        {9223372036854775808.0, kMax},
        {-9223372036854775808.0, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(clampToInt64(value), expected) << value;
}

}  // namespace
}  // namespace slate::streams
