/*
 * Checks the two diagnostics files in a temporary folder on a virtual clock. ConnectionEventLog
 * appends one compact JSON line per recorded stage and rotates the file at a size limit.
 * ConnectionDiagnosticWriter replaces a pretty-printed JSON snapshot whole and returns whether it
 * wrote it, skipped it as unchanged, or refused it as too large. Each fixture shares one
 * VirtualClock with the object it tests, so advancing the clock moves both the uptime used for
 * refresh intervals and the wall time stamped into each record. Files are read back and parsed, so
 * the checks cover content, key order, size and line count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "DiagnosticsTestSupport.h"
#include "platform/Clock.h"
#include "receiver/ConnectionDiagnosticWriter.h"
#include "receiver/ConnectionEventLog.h"
#include "support/TempDir.h"

namespace slate {
namespace {

using nlohmann::json;
using test::readLines;
using test::readText;

// A state with non-default values. The expected first line in WritesOneSortedCompactLinePerEvent
// must change with it: every flag set here shows as true there, and every other flag shows as
// false.
ConnectionEventState someState() {
    ConnectionEventState state;
    state.foreground = true;
    state.connected = true;
    state.hasRemoteClient = true;
    state.remoteGeneration = 7;
    state.failures = 2;
    // mediaStage is a number here, and the expected line writes it as "none". The string values
    // routeKind and signalStage pass through, flattened to the top level of the line.
    state.remoteDiagnostic = {{"routeKind", "relay"}, {"mediaStage", 3}, {"signalStage", "offer"}};
    return state;
}

class ConnectionEventLogTest : public ::testing::Test {
protected:
    // A string path inside the log's Documents folder, used to plant files next to the log.
    std::string path(const char* name) const { return (dir / "Documents" / name).string(); }

    // Extra values that pad the line to exactly `bytes` (line feed not
    // counted), measured through a scratch log with the same state and time.
    json paddedTo(std::size_t bytes, std::string_view stage) {
        // The scratch log gets its own folder, so measuring never adds a line to the log under
        // test.
        test::TempDir scratch;
        ConnectionEventLog probe(scratch.path(), "41", clock);
        // The empty pad is recorded so the measured base already holds the key, its quotes and the
        // colon. Then the x characters add exactly bytes - base: a 400-byte base padded to 4095
        // gets 3695 of them. The stage is passed in because its length changes the base.
        probe.record(stage, someState(), std::nullopt, {{"pad", ""}});
        auto base = readLines(probe.file()).at(0).size();
        // Requires bytes >= base, since the difference is unsigned.
        return {{"pad", std::string(bytes - base, 'x')}};
    }

    test::TempDir dir;
    // Uptime starts at 1000 s and wall time at 1'800'000'000'250 ms, which the log stamps as
    // 1800000000.25 seconds.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(1000.0, 1'800'000'000'250);
    ConnectionEventLog log{dir / "Documents", "41", clock};
};

TEST_F(ConnectionEventLogTest, WritesOneSortedCompactLinePerEvent) {
    log.record("foreground", someState());
    clock->advance(1.5);
    // The retry delay becomes retrySeconds, and the extras are merged into the line after the
    // built-in keys.
    log.record("remote-retry", someState(), 4.0, {{"stage", "replaced"}, {"wakeRound", 2}});
    ConnectionEventState empty;
    // A log built without a version writes "unknown" in the version field, as the third line
    // shows.
    ConnectionEventLog noVersion(dir / "Documents", std::nullopt, clock);
    noVersion.record("background", empty);

    auto lines = readLines(log.file());
    ASSERT_EQ(lines.size(), 3u);
    // keysSortedByJq compares the file's key order with the order jq's sorting gives.
    EXPECT_TRUE(test::keysSortedByJq(log.file()));
    EXPECT_EQ(readText(log.file()).back(), '\n');

    auto first = json::parse(lines[0]);
    EXPECT_EQ(first, json::parse(R"({"timestamp":1800000000.25,"version":"41","stage":"foreground",
        "foreground":true,"backgrounded":false,"connected":true,"confirmed":false,"intentMatches":false,
        "hasLANConnection":false,"hasRemoteClient":true,"resumeBarrier":false,"remoteGeneration":7,
        "failures":2,"routeKind":"relay","mediaStage":"none","signalStage":"offer"})"));
    EXPECT_EQ(lines[0].find(' '), std::string::npos);  // compact

    auto second = json::parse(lines[1]);
    EXPECT_EQ(second["stage"], "replaced");  // the caller's value wins
    EXPECT_EQ(second["retrySeconds"], 4.0);
    EXPECT_EQ(second["wakeRound"], 2);
    // 1800000000.25 plus the 1.5 s advance.
    EXPECT_DOUBLE_EQ(second["timestamp"].get<double>(), 1800000001.75);

    auto third = json::parse(lines[2]);
    EXPECT_EQ(third["version"], "unknown");
    // An empty state has no remote diagnostic, so routeKind falls back to "none".
    EXPECT_EQ(third["routeKind"], "none");
    EXPECT_FALSE(third.contains("retrySeconds"));
}

TEST_F(ConnectionEventLogTest, LineLengthAndUnwritableValues) {
    struct Case {
        const char* name;
        json extra;
        std::optional<double> retry;
        bool written;
    };
    // A 4095-byte line plus its line feed fills 4096 bytes and is kept. One byte more drops the
    // whole event. A NaN retry delay, bytes that are not UTF-8, and an infinite number each drop
    // the event too, because the line could not be valid JSON text.
    const Case cases[] = {
        {"exactly 4095 bytes", paddedTo(4095, "wake-request-sent"), std::nullopt, true},
        {"4096 bytes", paddedTo(4096, "wake-request-sent"), std::nullopt, false},
        {"a retry delay that is not a number", json::object(), std::numeric_limits<double>::quiet_NaN(),
         false},
        {"an extra value that is not UTF-8", {{"host", "\xff\xfe"}}, std::nullopt, false},
        {"an infinite extra value",
         {{"wakeElapsedSeconds", std::numeric_limits<double>::infinity()}},
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file, so the line count is for that case alone.
        std::filesystem::remove(log.file());
        log.record("wake-request-sent", someState(), c.retry, c.extra);
        auto lines = readLines(log.file());
        ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
        if (c.written) {
            // 4095 bytes of line plus the line feed.
            EXPECT_EQ(readText(log.file()).size(), 4096u);
        }
    }
}

TEST_F(ConnectionEventLogTest, RotatesBeforePassingTheSizeLimit) {
    auto extra = paddedTo(999, "background");  // 1000 bytes with the line feed
    std::filesystem::create_directories(dir / "Documents");
    const std::string older = path("connection-events.jsonl.1");
    // A stale .1 file, to show when rotation replaces it and when it leaves it alone.
    test::writeText(older, "an older generation\n");

    // 130072 + 1000 is exactly the limit: the line is still appended.
    test::writeText(log.file(), std::string(130071, '.') + "\n");
    // 130071 dots and a line feed make 130072 bytes. Adding the 1000-byte line reaches 131072.
    log.record("background", someState(), std::nullopt, extra);
    // The limit is inclusive: the file may grow to exactly 131072 bytes without rotating.
    EXPECT_EQ(std::filesystem::file_size(log.file()), 131072u);
    EXPECT_TRUE(readText(older) == "an older generation\n");

    // One more line would pass it: the log moves over the older generation.
    log.record("foreground", someState(), std::nullopt, extra);  // as long: "background" and "foreground"
    // Rotation moves the full 131072-byte file onto the .1 name, replacing the stale generation.
    // The new line then starts an empty file on its own.
    EXPECT_EQ(std::filesystem::file_size(older), 131072u);
    auto lines = readLines(log.file());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["stage"], "foreground");
}

TEST_F(ConnectionEventLogTest, FileErrorsDropTheEventQuietly) {
    // The documents folder's place is taken by a file.
    test::writeText(dir / "Documents", "not a folder");
    // record must neither throw nor overwrite the file standing where the folder should be.
    log.record("background", someState());
    EXPECT_EQ(readText(dir / "Documents"), "not a folder");

    // The log's place is taken by a folder.
    ConnectionEventLog blocked(dir / "Other", "41", clock);
    // A folder where the log file should be. Recording must leave it a folder.
    std::filesystem::create_directories(blocked.file());
    blocked.record("background", someState());
    EXPECT_TRUE(std::filesystem::is_directory(blocked.file()));
}

// A selected remote host. Its nested ice object lists zeta before alpha, so the key-order check
// also covers nested objects.
ConnectionDiagnosticState selectedState() {
    ConnectionDiagnosticState state;
    state.hasIntent = true;
    state.selectedRemote = true;
    state.foreground = true;
    state.invitationLoaded = true;
    state.relayHost = "relay.example.net";
    state.relayPort = 7443;
    state.transport = {{"routeKind", "direct"}, {"ice", {{"zeta", 1}, {"alpha", 2}}}};
    state.lanPreference = {{"state", "idle"}};
    state.videoGeneration = 3;
    state.lastDataAgeSeconds = 1.5;
    return state;
}

class ConnectionDiagnosticWriterTest : public ::testing::Test {
protected:
    using Outcome = ConnectionDiagnosticWriter::Outcome;

    test::TempDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(1000.0, 1'800'000'000'000);
    // Wall time starts on a whole second, so the expected timestamp is exactly 1800000000.0.
    ConnectionDiagnosticWriter writer{dir / "Documents", "41", clock};
};

TEST_F(ConnectionDiagnosticWriterTest, WritesEveryKeySortedAndPretty) {
    auto state = selectedState();
    state.lastDataAgeSeconds = -3;  // a clock step backwards
    state.lastVideoSampleAgeSeconds = 0.25;
    ASSERT_EQ(writer.write(state, false), Outcome::written);

    EXPECT_TRUE(test::keysSortedByJq(writer.file()));
    EXPECT_NE(readText(writer.file()).find("\n  \""), std::string::npos);  // indented
    auto written = json::parse(readText(writer.file()));
    std::set<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.insert(key);
    // Every field is written, including false and zero ones. The one optional age is present here
    // only because it was set above.
    EXPECT_EQ(keys, (std::set<std::string>{"version",
                                           "hasIntent",
                                           "selectedLAN",
                                           "selectedRemote",
                                           "foreground",
                                           "backgrounded",
                                           "connected",
                                           "remoteConfirmed",
                                           "invitationLoaded",
                                           "hasRemoteClient",
                                           "hasLANConnection",
                                           "listenerReady",
                                           "resumeBarrier",
                                           "intentMatches",
                                           "failures",
                                           "relayHost",
                                           "relayPort",
                                           "transport",
                                           "lanPreference",
                                           "videoDeliveryPaused",
                                           "videoGeneration",
                                           "firstVideoSampleCurrent",
                                           "awaitingIDR",
                                           "timestamp",
                                           "lastDataAgeSeconds",
                                           "lastVideoSampleAgeSeconds"}));
    // A negative age is written as 0.
    EXPECT_EQ(written["lastDataAgeSeconds"], 0.0);
    EXPECT_EQ(written["lastVideoSampleAgeSeconds"], 0.25);
    EXPECT_EQ(written["timestamp"], 1800000000.0);
    EXPECT_EQ(written["relayPort"], 7443);
    EXPECT_EQ(written["transport"]["ice"]["alpha"], 2);

    state.lastVideoSampleAgeSeconds.reset();
    // A forced write, so the missing age is written even though the state's other fields match the
    // file.
    ASSERT_EQ(writer.write(state, true), Outcome::written);
    EXPECT_FALSE(json::parse(readText(writer.file())).contains("lastVideoSampleAgeSeconds"));
}

// Ages change on every tick, yet only the flags and values count as a change. Unchanged writes are
// refused until ten seconds have passed since the last one.
TEST_F(ConnectionDiagnosticWriterTest, UnchangedStateIsRefreshedOnlyEveryTenSecondsWhileSelected) {
    auto state = selectedState();
    // The watchdog offers the snapshot every 2 seconds.
    std::vector<double> writtenAt;
    for (int tick = 0; tick <= 12; ++tick) {
        state.lastDataAgeSeconds = tick;  // the ages are not part of the comparison
        if (writer.write(state, false) == Outcome::written) writtenAt.push_back(tick * 2.0);
        clock->advance(2);
    }
    // Ticks fall every 2 s from 0 to 24. The first write happens at 0. Ticks 2 to 8 and 12 to 18
    // are under ten seconds from the last write, so they return unchanged, and 10 and 20 refresh.
    EXPECT_EQ(writtenAt, (std::vector<double>{0, 10, 20}));

    // A change is written at the next offer; a forced offer always writes.
    state.connected = true;
    EXPECT_EQ(writer.write(state, false), Outcome::written);
    EXPECT_EQ(writer.write(state, false), Outcome::unchanged);
    EXPECT_EQ(writer.write(state, true), Outcome::written);
}

// A default state selects nothing, so no amount of time forces a refresh. Only a change or a
// forced call writes.
TEST_F(ConnectionDiagnosticWriterTest, WithoutASelectionAnUnchangedStateIsNeverRewritten) {
    ConnectionDiagnosticState state;
    ASSERT_EQ(writer.write(state, false), Outcome::written);
    clock->advance(600);
    EXPECT_EQ(writer.write(state, false), Outcome::unchanged);
    EXPECT_EQ(writer.write(state, true), Outcome::written);
}

TEST_F(ConnectionDiagnosticWriterTest, OversizedSnapshotIsNotWrittenNorRetriedAtOnce) {
    auto state = selectedState();
    ASSERT_EQ(writer.write(state, false), Outcome::written);
    auto before = readText(writer.file());

    // A 9000-byte transport value pushes the snapshot past kMaxBytes.
    state.transport = {{"log", std::string(9000, 'x')}};
    clock->advance(2);
    EXPECT_EQ(writer.write(state, false), Outcome::tooLarge);
    EXPECT_EQ(readText(writer.file()), before);
    clock->advance(2);
    // The refused state counts as already offered, so 2 s later the same state is unchanged rather
    // than refused again.
    EXPECT_EQ(writer.write(state, false), Outcome::unchanged);
    clock->advance(10);
    // Once ten seconds have passed since the last write, the refresh is tried again and the size
    // still refuses it.
    EXPECT_EQ(writer.write(state, false), Outcome::tooLarge);
}

TEST_F(ConnectionDiagnosticWriterTest, ReplacesTheFileWhole) {
    std::filesystem::create_directories(dir / "Documents");
    // A longer stale file. The new snapshot must replace it entirely, leaving no tail that would
    // break parsing.
    test::writeText(writer.file(), std::string(20000, '#'));
    ASSERT_EQ(writer.write(selectedState(), false), Outcome::written);
    auto text = readText(writer.file());
    EXPECT_LE(text.size(), ConnectionDiagnosticWriter::kMaxBytes);
    EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace slate
