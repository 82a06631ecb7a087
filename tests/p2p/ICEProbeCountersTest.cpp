// The ICE log counters: which lines move which counters, error-number
// buckets, the line limits and the session snapshots.

#include <gtest/gtest.h>

#include <cerrno>

#include "p2p/ICEProbeCounters.h"
#include "platform/Log.h"

namespace slate {
namespace {

// Each line goes to fresh counters inside its own session, so a snapshot shows only what that one
// line moved: the listed keys must read "1" and every other key "0".
TEST(ICEProbeCounters, LinesMoveTheirCounters) {
    struct Case {
        std::string line;
        std::map<std::string, std::string> moved;
    };
    // A send errno is sorted by its number into a bucket, with an unlisted number such as 9999 in
    // sendErrOther; an errno that is not a number, or too large for one, moves nothing. The relay,
    // direct and write STUN failures each move sendFailure as well as their own counter.
    const Case cases[] = {
        {"juice: QL same socket STUN stable sample port=1",
         {{"mappingSamples", "1"}, {"mappingStable", "1"}}},
        {"juice: QL same socket STUN first sample", {{"mappingSamples", "1"}}},
        {"juice: QL same socket STUN varying sample", {{"mappingSamples", "1"}, {"mappingVaries", "1"}}},
        {"juice: STUN message send via relay failed", {{"sendFailure", "1"}, {"stunRelaySendFailure", "1"}}},
        {"juice: STUN message send failed", {{"sendFailure", "1"}, {"stunDirectSendFailure", "1"}}},
        {"juice: STUN message write failed", {{"sendFailure", "1"}, {"stunSerializeFailure", "1"}}},
        {"juice: Send failed, errno=" + std::to_string(EHOSTUNREACH), {{"sendErrNetwork", "1"}}},
        {"juice: Send failed, errno=" + std::to_string(ENOBUFS) + " more", {{"sendErrWouldBlock", "1"}}},
        {"juice: Send failed, errno=" + std::to_string(EADDRINUSE), {{"sendErrAddress", "1"}}},
        {"juice: Send failed, errno=" + std::to_string(EACCES), {{"sendErrPermission", "1"}}},
        {"juice: Send failed, errno=9999", {{"sendErrOther", "1"}}},
        {"juice: Send failed, errno=x12", {}},
        {"juice: Send failed, errno=99999999999", {}},
        {"juice: ICE role conflict detected", {{"roleConflict", "1"}}},
        {"juice: Sending STUN Binding request", {{"bindTxAttempt", "1"}}},
        {"juice: QL direct UDP datagram received", {{"directUdpRx", "1"}}},
        {"juice: STUN binding failed: Network unreachable", {{"networkUnreachable", "1"}}},
        {"nothing known here", {}},
    };
    for (const auto& c : cases) {
        ICEProbeCounters counters;
        auto session = counters.begin();
        counters.consumeRaw(c.line.c_str());
        auto snapshot = counters.snapshot(session);
        // Every case checks all 44 entries, one more than the 43 keys of allKeys.
        ASSERT_EQ(snapshot.size(), 44u);
        for (const auto& [key, value] : snapshot) {
            auto expected = c.moved.count(key) ? c.moved.at(key) : std::string("0");
            EXPECT_EQ(value, expected) << c.line << " / " << key;
        }
    }
}

TEST(ICEProbeCounters, ErrnoLineIsWrittenWithNumberAndBucket) {
    // The capture sink is built before the line is consumed so that it sees the log line written
    // for it.
    log::CaptureSink capture;
    ICEProbeCounters counters;
    counters.consume("Send failed, errno=" + std::to_string(ENETUNREACH));
    EXPECT_TRUE(
        capture.contains("p2p native send errno=" + std::to_string(ENETUNREACH) + " bucket=sendErrNetwork"));
}

// A line of 4097 characters, one with a 0xFF byte and a null pointer all leave bindTxAttempt at 0.
TEST(ICEProbeCounters, OverlongOrInvalidLinesAreIgnored) {
    ICEProbeCounters counters;
    auto session = counters.begin();
    std::string line = "Sending STUN Binding request";
    line.resize(4097, 'x');
    counters.consumeRaw(line.c_str());
    counters.consumeRaw("Sending STUN Binding request \xff");
    counters.consumeRaw(nullptr);
    EXPECT_EQ(counters.snapshot(session)["bindTxAttempt"], "0");
    // Cutting the same line to 4096 characters is the only change, and now it counts, so 4096 is
    // the longest line read.
    line.resize(4096);
    counters.consumeRaw(line.c_str());
    EXPECT_EQ(counters.snapshot(session)["bindTxAttempt"], "1");
}

// A session sees only the growth since its begin: of three attempts first counts 2 and second 1.
// Overlap reads 1 while another session is open and 0 for a session alone, and an ended or unknown
// session gives an empty snapshot.
TEST(ICEProbeCounters, SessionsReportGrowthAndOverlap) {
    ICEProbeCounters counters;
    counters.consume("Sending STUN Binding request");
    auto first = counters.begin();
    EXPECT_EQ(counters.snapshot(first)["overlap"], "0");
    counters.consume("Sending STUN Binding request");
    auto second = counters.begin();
    counters.consume("Sending STUN Binding request");
    EXPECT_EQ(counters.snapshot(first)["bindTxAttempt"], "2");
    EXPECT_EQ(counters.snapshot(second)["bindTxAttempt"], "1");
    EXPECT_EQ(counters.snapshot(first)["overlap"], "1");
    EXPECT_EQ(counters.snapshot(second)["overlap"], "1");
    counters.end(first);
    counters.end(second);
    EXPECT_TRUE(counters.snapshot(first).empty());
    EXPECT_TRUE(counters.snapshot(12345).empty());
    auto alone = counters.begin();
    EXPECT_EQ(counters.snapshot(alone)["overlap"], "0");
}

TEST(ICEProbeCounters, KeyTables) {
    // The 35 base keys and 8 extended keys make the 43 of allKeys.
    EXPECT_EQ(ICEProbeCounters::keys().size(), 35u);
    EXPECT_EQ(ICEProbeCounters::extendedKeys().size(), 8u);
    EXPECT_TRUE(
        std::is_sorted(ICEProbeCounters::extendedKeys().begin(), ICEProbeCounters::extendedKeys().end()));
    EXPECT_EQ(ICEProbeCounters::allKeys().size(), 43u);
}

}  // namespace
}  // namespace slate
