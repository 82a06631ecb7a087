/*
 * Exercises three trace writers. For the startup trace it checks phase lines and the per-thread
 * credential scope, and for the startup sink its line cutting and size-bounded file. For the
 * speaker trace it checks gating, the telemetry sanitiser, the write backlog and rotation. Time
 * comes from VirtualClock and disk work runs on a ManualQueue, so nothing is written until a test
 * calls drain, and files are read only afterwards.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DiagnosticsTestSupport.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "receiver/ConnectionStartupTrace.h"
#include "receiver/SpeakerDiagnosticTrace.h"
#include "support/TempDir.h"

namespace slate {
namespace {

using nlohmann::json;
using Phase = ConnectionStartupTrace::Phase;
using test::readLines;
using test::readText;

struct Collected {
    std::vector<std::string> lines;
    ConnectionStartupTrace::Output output() {
        return [this](std::string line) { lines.push_back(std::move(line)); };
    }
};

TEST(ConnectionStartupTraceTest, WritesEachPhaseOnceWithClampedTimes) {
    Collected out;
    ConnectionStartupTrace trace("1a2b3c4d", 100.0, out.output());
    // 0.0425 s after the start of 100.0 is 42.5 ms, written as 42.
    trace.record(Phase::helloQueued, 100.0425);
    trace.record(Phase::helloQueued, 105.0);  // a second record of a phase is ignored
    // A time before the start gives elapsed 0 rather than a negative value.
    trace.record(Phase::accepted, 99.0);      // before the start
    // Two days after the start is written as 86400000, so elapsed is capped there.
    trace.record(Phase::adopted, 100.0 + 2 * 86400);
    // An infinite time also gives elapsed 0, while the queue time of 0.0125 s is written as
    // queue-ms=12.
    trace.record(Phase::queueDelay, std::numeric_limits<double>::infinity(), 0.0125);
    // A negative queue time is written as queue-ms=0; the NaN one next leaves the field out
    // entirely.
    trace.record(Phase::keychainStart, 100.5, -1.0);
    trace.record(Phase::keychainEnd, 100.5, std::numeric_limits<double>::quiet_NaN());

    EXPECT_EQ(out.lines,
              (std::vector<std::string>{
                  "startup attempt=1a2b3c4d phase=hello-queued elapsed-ms=42 scope=receiver",
                  "startup attempt=1a2b3c4d phase=accepted elapsed-ms=0 scope=receiver",
                  "startup attempt=1a2b3c4d phase=adopted elapsed-ms=86400000 scope=receiver",
                  "startup attempt=1a2b3c4d phase=queue-delay elapsed-ms=0 scope=receiver queue-ms=12",
                  "startup attempt=1a2b3c4d phase=keychain-read-start elapsed-ms=500 scope=receiver "
                  "queue-ms=0",
                  "startup attempt=1a2b3c4d phase=keychain-read-end elapsed-ms=500 scope=receiver",
              }));

    // With no attempt given the trace makes its own, eight characters with no hyphen, and two
    // fresh traces differ.
    ConnectionStartupTrace fresh(0, nullptr);
    EXPECT_EQ(fresh.attempt().size(), 8u);
    EXPECT_EQ(fresh.attempt().find('-'), std::string::npos);
    EXPECT_NE(fresh.attempt(), ConnectionStartupTrace(0, nullptr).attempt());
}

TEST(ConnectionStartupTraceTest, PhaseNames) {
    std::vector<std::string> names;
    for (auto phase : ConnectionStartupTrace::kAllPhases)
        names.emplace_back(ConnectionStartupTrace::rawValue(phase));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "accepted", "offer-received", "credential-read-start", "credential-read-end",
                         "proof-verified", "adopt-block-incumbent", "adopt-block-selection",
                         "adopt-block-remote-confirmed", "adopt-block-denied-profile", "adopt-block-mode",
                         "adopt-block-no-selection", "adopt-block-no-verified", "adopted", "hello-queued",
                         "queue-delay", "keychain-read-start", "keychain-read-end"}));
}

TEST(ConnectionStartupTraceTest, CredentialReadsLandOnTheThreadsTrace) {
    auto clock = std::make_shared<VirtualClock>(50.0);
    Collected scoped, unscopedOut;
    // The clock stays at 50.0, so a phase on inner (started 49.5) reads 500 ms and one on outer
    // (started 49.0) reads 1000 ms.
    ConnectionStartupTrace outer("outer000", 49.0, scoped.output());
    ConnectionStartupTrace inner("inner000", 49.5, scoped.output());
    // With no trace current on the calling thread, the hook writes to its own trace in
    // unscopedOut, timed by the same clock; true marks a read start, false its end.
    CredentialReadTraceHook hook(clock, unscopedOut.output());

    ConnectionStartupTrace::withCredentialTrace(outer, [&] {
        // Inside the inner scope the start goes to inner; when that scope returns, outer is
        // current again, so the end that follows goes to outer.
        ConnectionStartupTrace::withCredentialTrace(inner, [&] { hook(true); });
        hook(false);  // back on the outer trace
        // Another thread has no trace of its own.
        std::thread([&] { hook(true); }).join();
    });
    // Both scopes have returned, so this thread has no current trace again.
    EXPECT_EQ(ConnectionStartupTrace::currentCredentialTrace(), nullptr);
    hook(true);  // the unscoped trace wrote its start already
    // The first end is written and the repeated end after it is dropped, so unscopedOut holds the
    // other thread's start and this end.
    hook(false);
    hook(false);

    EXPECT_EQ(scoped.lines,
              (std::vector<std::string>{
                  "startup attempt=inner000 phase=keychain-read-start elapsed-ms=500 scope=receiver",
                  "startup attempt=outer000 phase=keychain-read-end elapsed-ms=1000 scope=receiver",
              }));
    ASSERT_EQ(unscopedOut.lines.size(), 2u);
    // The clock never moves, so the unscoped trace's lines show elapsed 0.
    EXPECT_NE(unscopedOut.lines[0].find("phase=keychain-read-start elapsed-ms=0 "), std::string::npos);
    EXPECT_NE(unscopedOut.lines[1].find("phase=keychain-read-end elapsed-ms=0 "), std::string::npos);
}

class StartupSinkTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("connection.startup.trace", clock);
    ConnectionStartupTraceSink sink{dir.path() / ConnectionStartupTraceSink::kFileName, queue};
};

TEST_F(StartupSinkTest, CutsLongLinesByCharacters) {
    // 600 ASCII characters are cut to 512.
    sink.append(std::string(600, 'a'));
    std::string wide;
    // Each 测 is three bytes in UTF-8: 520 of them are 1560 bytes, and the expected 1536 bytes are
    // 512 whole characters, so the cut counts characters and never splits one.
    for (int i = 0; i < 520; ++i) wide += "测";
    sink.append(wide);
    EXPECT_FALSE(std::filesystem::exists(sink.file()));  // written on the queue only
    queue->drain();
    auto lines = readLines(sink.file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(512, 'a'));
    EXPECT_EQ(lines[1], wide.substr(0, 512 * 3));
}

TEST_F(StartupSinkTest, KeepsTheNewestWholeLinesUnder64KiB) {
    // 70000 bytes of 100-byte lines: the next line keeps only the whole lines
    // within the last 32768 bytes.
    std::string old;
    for (int i = 0; i < 700; ++i) {
        char line[101];
        // Each line is a five-digit index, 94 zero digits and a newline, which is 100 bytes, so
        // 700 lines make 70000.
        std::snprintf(line, sizeof line, "%05d%094d\n", i, 0);
        old += line;
    }
    ASSERT_EQ(old.size(), 70000u);
    test::writeText(sink.file(), old);
    sink.append("newest");
    queue->drain();
    auto text = readText(sink.file());
    auto lines = readLines(sink.file());
    EXPECT_EQ(lines.back(), "newest");
    EXPECT_EQ(lines.size(), 327u + 1);  // the last 32768 bytes start inside line 372; 327 whole ones follow
    EXPECT_EQ(lines.front().substr(0, 5), "00373");

    // A log just under the limit is shortened when the next line would pass it.
    test::writeText(sink.file(), old.substr(0, 65500));
    // 65500 bytes are 655 whole lines; this 100-byte line and its newline would bring the file to
    // 65601, past 65536, so older lines are trimmed first.
    sink.append(std::string(100, 'z'));
    queue->drain();
    text = readText(sink.file());
    // At most kKeepBytes of old text remain, plus the new 101-byte line.
    EXPECT_LE(text.size(), ConnectionStartupTraceSink::kKeepBytes + 101);
    EXPECT_EQ(readLines(sink.file()).back(), std::string(100, 'z'));
    // readLines drops the newline, so a whole old line reads as 99 characters.
    EXPECT_EQ(readLines(sink.file()).front().size(), 99u);  // starts at a whole line

    // Under the limit everything is kept.
    test::writeText(sink.file(), "one\n");
    sink.append("two");
    queue->drain();
    EXPECT_EQ(readText(sink.file()), "one\ntwo\n");
}

class SpeakerTraceTest : public ::testing::Test {
protected:
    std::vector<json> lines() {
        std::vector<json> out;
        for (const auto& line : readLines(trace.file())) out.push_back(json::parse(line));
        return out;
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line["event"]);
        return out;
    }

    test::TempDir dir;
    // Uptime 12.3456 s and wall time 1800000000123 ms; lines below show the uptime as 12345 ms.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(12.3456, 1'800'000'000'123);
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("speaker.diagnostic.trace", clock);
    SpeakerDiagnosticTrace trace{dir.path() / SpeakerDiagnosticTrace::kFileName, "41", clock, queue};
};

TEST_F(SpeakerTraceTest, WritesOnlyWhileTheSpeakerIsWanted) {
    // While the speaker is not wanted, only an active local state is written; this request, the
    // host state, the telemetry and the inactive state that follow are all dropped.
    trace.request(false, 1);
    trace.hostState(true, 1);
    trace.telemetry({{"pcmPlayed", 10}});
    trace.state(false, false, 1);
    trace.state(true, false, 2);  // an active speaker is written even while off
    trace.request(true, 3);
    trace.hostState(true, 3);
    trace.telemetry({{"pcmPlayed", 10}});
    trace.request(false, 4);  // the request that switches it off is written
    // After the switch-off request, host state, telemetry and even a failed but inactive local
    // state are not written.
    trace.hostState(false, 4);
    trace.telemetry({{"pcmPlayed", 11}});
    trace.state(false, true, 4);
    queue->drain();

    EXPECT_EQ(events(),
              (std::vector<std::string>{"local-state", "request", "host-state", "telemetry", "request"}));
    auto all = lines();
    // Every line carries the build, the wall time in ms and the uptime in ms, with 12.3456 s
    // written as 12345.
    EXPECT_EQ(all[0], json::parse(R"({"event":"local-state","active":true,"failed":false,"epoch":2,
        "build":"41","wallMs":1800000000123,"uptimeMs":12345})"));
    EXPECT_EQ(all[1]["speaker"], true);
    EXPECT_EQ(all[4]["speaker"], false);
    EXPECT_EQ(all[4]["generation"], 4);

    SpeakerDiagnosticTrace noBuild(dir / "other.jsonl", std::nullopt, clock, queue);
    noBuild.state(true, false, 1);
    queue->drain();
    EXPECT_FALSE(json::parse(readLines(dir / "other.jsonl").at(0)).contains("build"));
}

TEST_F(SpeakerTraceTest, TelemetrySanitiser) {
    struct Case {
        const char* name;
        json given;
        json kept;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case lists the whole expected result, so any key not in kept must be dropped. This
    // covers unknown keys, strings under counter names, non-finite numbers, unknown back ends, a
    // stage that is too long and a timeline with extra fields.
    const Case cases[] = {
        {"known numbers and booleans pass as they are",
         {{"pcmPlayed", 480},
          {"outputVolume", 0.5},
          {"engineRunning", true},
          {"secret", 1},
          {"underruns", "3"}},
         {{"pcmPlayed", 480}, {"outputVolume", 0.5}, {"engineRunning", true}}},
        {"non-finite numbers are left out", {{"audioQueueLagMs", nan}, {"flushes", 2}}, {{"flushes", 2}}},
        {"output routes: unknown ones become other, empty entries go",
         {{"outputRoute", "Speaker,MyHeadset,,Headphones"}},
         {{"outputRoute", {"Speaker", "other", "Headphones"}}}},
        {"at most eight routes",
         {{"outputRoute", "Speaker,Speaker,Speaker,Speaker,Speaker,Speaker,Speaker,Speaker,AirPlay"}},
         {{"outputRoute", json(std::vector<std::string>(8, "Speaker"))}}},
        {"only the two backends", {{"speakerBackend", "AudioQueue"}}, {{"speakerBackend", "AudioQueue"}}},
        {"an unknown backend", {{"speakerBackend", "Custom"}}, json::object()},
        {"an operation stage needs audioOperationMs",
         {{"audioQueueStage", "audioQueue.start"}, {"audioOperationMs", 3}},
         {{"operation", "audioQueue.start"}, {"audioOperationMs", 3}}},
        {"without it the stage is left out", {{"audioQueueStage", "audioQueue.start"}}, json::object()},
        {"an unknown operation",
         {{"audioQueueStage", "rm -rf"}, {"audioOperationMs", 3}},
         {{"operation", "other"}, {"audioOperationMs", 3}}},
        {"a timeline",
         {{"audioQueueStage", "timeline rc=0 sample=-5 end=100 lead=20 ppm=-3"}},
         {{"timeline", "timeline rc=0 sample=-5 end=100 lead=20 ppm=-3"}}},
        {"the other timeline form",
         {{"audioQueueStage", "timeline rc=-1 valid=1 endKnown=0"}},
         {{"timeline", "timeline rc=-1 valid=1 endKnown=0"}}},
        {"a timeline with more",
         {{"audioQueueStage", "timeline rc=0 valid=1 endKnown=0 user=bob"}},
         json::object()},
        {"a stage over 179 characters",
         {{"audioQueueStage", std::string(180, 'x')}, {"audioOperationMs", 1}},
         {{"audioOperationMs", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerDiagnosticTrace::sanitised(c.given), c.kept);
    }

    // The request turns the trace on, so the sanitiser alone decides which telemetry lines appear:
    // the first line is this request, the second the route, with Elsewhere mapped to other.
    trace.request(true, 1);
    trace.telemetry({{"speakerBackend", "Custom"}, {"userName", "bob"}});  // nothing left: no line
    trace.telemetry({{"outputRoute", "Speaker,Elsewhere"}});
    queue->drain();
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["outputRoute"], json({"Speaker", "other"}));
}

TEST_F(SpeakerTraceTest, AtMost32LinesWaitForTheDisk) {
    trace.request(true, 1);
    // Nothing is drained until all 33 calls are made, so the request and the 32 host states
    // compete for 32 pending lines.
    for (int i = 0; i < 32; ++i) trace.hostState(true, i);
    queue->drain();
    EXPECT_EQ(lines().size(), 32u);  // the request and 31 of the 32 host states

    // The slots come back once the lines are written.
    trace.hostState(false, 99);
    queue->drain();
    EXPECT_EQ(lines().back()["generation"], 99);
}

TEST_F(SpeakerTraceTest, RotatesAtTheLimit) {
    trace.request(true, 1);
    queue->drain();
    // lineBytes is the size of one request line with its newline; each request below writes the
    // same line, since the clock and arguments stay the same.
    auto lineBytes = readText(trace.file()).size();
    std::filesystem::path older = trace.file();
    older += ".1";
    test::writeText(older, "older\n");

    // Exactly at the limit the line is appended; past it the file rotates.
    test::writeText(trace.file(), std::string(SpeakerDiagnosticTrace::kLimit - lineBytes - 1, '.') + "\n");
    // The file holds kLimit - lineBytes bytes, so this line brings it to exactly kLimit and is
    // appended.
    trace.request(true, 1);
    queue->drain();
    EXPECT_EQ(std::filesystem::file_size(trace.file()), SpeakerDiagnosticTrace::kLimit);
    EXPECT_EQ(readText(older), "older\n");
    // A further line would pass kLimit, so the full file becomes .1, replacing the older one, and
    // the new file starts with just this line.
    trace.request(true, 1);
    queue->drain();
    EXPECT_EQ(std::filesystem::file_size(older), SpeakerDiagnosticTrace::kLimit);
    EXPECT_EQ(readLines(trace.file()).size(), 1u);
}

}  // namespace
}  // namespace slate
