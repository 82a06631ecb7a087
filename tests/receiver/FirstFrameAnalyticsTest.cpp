/*
 * Tests of the first-frame analytics report: it registers an installation over HTTPS, sends a
 * single connection_succeeded event once a watched layer first shows a frame, and retries failures
 * with a growing delay. It keeps its progress in a JSON state file and the token in a secret
 * store. The fixture rebuilds the report as each process run would, with a virtual clock, a main
 * queue polled in virtual time, and a waitable analytics queue that the HTTP client's thread posts
 * answers to. Each test drains these queues, waits in real time for network answers, then checks
 * the server's requests, the state file and the secret store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DiagnosticsTestSupport.h"
#include "TestHttpsServer.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/SecretStore.h"
#include "platform/Uuid.h"
#include "receiver/FirstFrameAnalytics.h"
#include "support/TempDir.h"

namespace slate {
namespace {

using nlohmann::json;
// Only this URL is given to the report, yet the events requests arrive at the path below it.
constexpr const char* kPath = "/api/display/installations";
constexpr const char* kEventsPath = "/api/display/installations/events";

// A hand-drained queue that also lets the test wait, in real time, for work
// that another thread (the HTTP client's) hands to it.
class WaitableQueue final : public DispatchQueue {
public:
    // Wraps a ManualQueue on the test's virtual clock, so work queued with asyncAfter waits on
    // virtual time, not real time.
    explicit WaitableQueue(std::shared_ptr<Clock> clock)
        : inner_(std::string(FirstFrameAnalytics::kQueueLabel), std::move(clock)) {}

    const std::string& label() const override { return inner_.label(); }
    Clock& clock() override { return inner_.clock(); }
    using DispatchQueue::async;
    using DispatchQueue::asyncAfter;
    // Called from the HTTP client's thread as well as the test's. Holding the mutex while queueing
    // keeps the push from racing runUntil's check of pending(); the notify then wakes runUntil.
    void async(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            inner_.async(std::move(work));
        }
        arrived_.notify_all();
    }
    // Delayed work does not notify arrived_, so it never wakes runUntil; it runs only once the
    // test advances the virtual clock past its time.
    void asyncAfter(double seconds, std::function<void()> work) override {
        inner_.asyncAfter(seconds, std::move(work));
    }
    bool isCurrent() const override { return inner_.isCurrent(); }

    std::size_t drain() { return inner_.drain(); }
    std::size_t pending() const { return inner_.pending(); }

    // Drains until `done` holds; false when 20 seconds pass first.
    bool runUntil(const std::function<bool()>& done) {
        // The deadline is in real time because the answers come over a real socket, unlike the
        // virtual timers.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            // Draining before each check lets a completion that has just arrived update the state
            // that `done` inspects.
            drain();
            if (done()) return true;
            std::unique_lock lock(mutex_);
            // Sleeps until new work is queued or the deadline passes; on timeout `done` gets one
            // last check, so a late result still counts.
            if (!arrived_.wait_until(lock, deadline, [this] { return inner_.pending() > 0; })) return done();
        }
    }

private:
    ManualQueue inner_;
    std::mutex mutex_;
    std::condition_variable arrived_;
};

// The real client, counting what it is asked to send.
class CountingTransport final : public HttpTransport {
public:
    explicit CountingTransport(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}
    void send(HttpRequest request, HttpCompletion completion) override {
        // Counts every attempt, including ones that never reach a server, as in the
        // wrong-certificate test.
        ++sent;
        client_->send(std::move(request), std::move(completion));
    }
    int sent = 0;  // touched on the analytics queue, which the test drains

private:
    std::shared_ptr<HttpClient> client_;
};

struct FakeLayer final : FirstFrameLayer {
    // Each case changes flags from this default by name; only readyForDisplay turns a poll into a
    // report.
    FirstFrameLayerState state{true, false, false, false, false};
    int reads = 0;
    FirstFrameLayerState firstFrameState() const override {
        // firstFrameState is const, but the tests must count how many polls actually reached the
        // layer.
        ++const_cast<FakeLayer*>(this)->reads;
        return state;
    }
};

// Answer objects for setAnswers. Each path takes a list of them, used in order, as the
// {"ok":false} then {"ok":true} events list shows.
json ok(const std::string& body) {
    return {{"status", 200}, {"body", body}};
}
json status(int code) {
    return {{"status", code}, {"body", ""}};
}

class FirstFrameAnalyticsTest : public ::testing::Test {
protected:
    // The certificates are built once for the suite; every test's server and the client's CA file
    // come from them.
    static void SetUpTestSuite() { certificates = new test::TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    // Each test starts with a report pointed at the trusted server's registration URL.
    FirstFrameAnalyticsTest() { start(server.url(kPath)); }

    // (Re)creates the report as a new process run would.
    void start(std::optional<std::string> baseURL) {
        // A new queue, main queue and transport are made each run, so pending work and the sent
        // count start from zero. The state file, secret store, clock and client carry over, as
        // they would between process runs.
        analytics.reset();
        queue = std::make_shared<WaitableQueue>(clock);
        main = std::make_shared<ManualQueue>("main", clock);
        transport = std::make_shared<CountingTransport>(client);
        // The lambda reads `active` on each call, so a test can flip it after creation, as the
        // polling cases do.
        analytics = FirstFrameAnalytics::create({std::move(baseURL), stateFile},
                                                {queue, main, transport, secrets, [this] { return active; }});
    }

    // Polls the layer in virtual time as the main queue would.
    void poll(int times = 1) {
        for (int i = 0; i < times; ++i) {
            // One poll interval per call: advancing by exactly kPollSeconds makes the main queue
            // run one pending poll tick.
            clock->advance(FirstFrameAnalytics::kPollSeconds);
            main->drain();
        }
    }

    // Parsing without exceptions turns a missing or damaged file into a discarded value rather
    // than a throw.
    json stateOnDisk() { return json::parse(test::readText(stateFile), nullptr, false); }
    std::optional<std::string> tokenItem() {
        // Absent once the event is reported, which the tests use to show the token is deleted
        // after use.
        auto bytes = secrets->read(FirstFrameAnalytics::kTokenService, FirstFrameAnalytics::kTokenAccount);
        if (!bytes) return std::nullopt;
        return toString(*bytes);
    }
    // The delay of the retry that waits now, once the failure was handled.
    std::optional<double> waitForRetry() {
        // Waits in real time until the failure's answer has been handled and a timer is set, then
        // returns the virtual seconds left on it, e.g. 5.0 after a first failure.
        if (!queue->runUntil([this] { return clock->nextDeadline().has_value(); })) return std::nullopt;
        return *clock->nextDeadline() - clock->uptime();
    }
    // Fires the waiting retry and runs what it sends.
    void fireRetry() {
        // Jumps the clock to the retry's time; the send it starts is answered later on the HTTP
        // thread.
        clock->advanceToNextTimer();
        queue->drain();
    }

    static inline test::TestCertificates* certificates = nullptr;
    test::TestHttpsServer server{*certificates, "server"};
    test::TempDir dir;
    // Not created here: the report itself must make the Application Support folder.
    std::filesystem::path stateFile = dir / "Application Support" / "DisplayFirstFrameAnalytics.v1.json";
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<HttpClient> client =
        std::make_shared<HttpClient>(HttpClient::Options{.caFile = certificates->caFile()});
    bool active = true;
    std::shared_ptr<WaitableQueue> queue;
    std::shared_ptr<ManualQueue> main;
    std::shared_ptr<CountingTransport> transport;
    std::shared_ptr<FirstFrameAnalytics> analytics;
};

// Registration goes out without authorization; the event carries the returned bearer token and the
// uppercase eventID kept on disk.
TEST_F(FirstFrameAnalyticsTest, FirstShownFrameRegistersThenReportsOnce) {
    server.setAnswers(
        {{kPath, {ok(R"({"installation_token":"tok-1"})")}}, {kEventsPath, {ok(R"({"ok":true})")}}});
    auto layer = std::make_shared<FakeLayer>();
    layer->state.readyForDisplay = true;
    analytics->observe(layer, 20, [] { return true; });
    poll();
    // Waits until the report has written reported:true, which happens only after the event was
    // answered ok.
    ASSERT_TRUE(queue->runUntil([&] { return stateOnDisk().value("reported", false); }));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], kPath);
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()), json({{"platform", "ios"}}));
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");

    EXPECT_EQ(requests[1]["path"], kEventsPath);
    EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer tok-1");
    auto event = json::parse(requests[1]["body"].get<std::string>());
    EXPECT_EQ(event["event"], "connection_succeeded");
    auto state = stateOnDisk();
    EXPECT_EQ(event["event_id"], state["eventID"]);
    EXPECT_TRUE(uuid::isWellFormed(state["eventID"].get<std::string>()));
    EXPECT_EQ(state["eventID"], uuid::upper(state["eventID"].get<std::string>()));
    // Once reported, neither the file nor the secret store keeps the token.
    EXPECT_FALSE(state.contains("token"));
    EXPECT_EQ(tokenItem(), std::nullopt);

    // Later activations, first frames and restarts send nothing.
    analytics->resume();
    analytics->observe(layer, 20, [] { return true; });
    poll(3);
    clock->advance(1000);
    queue->drain();
    // `sent` below counts only the transport of this second run; the server's total of 2 covers
    // both runs.
    start(server.url(kPath));
    analytics->resume();
    analytics->observe(layer, 20, [] { return true; });
    poll(3);
    queue->drain();
    EXPECT_EQ(transport->sent, 0);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(FirstFrameAnalyticsTest, FailuresAreRetriedWithAGrowingDelay) {
    server.setAnswers({{kPath, {status(500)}}});
    std::filesystem::create_directories(stateFile.parent_path());
    test::writeText(stateFile, R"({"eventID":"8E0B3C52-2F0C-4C4B-9C39-6E1D5C1E7A10","reported":false})");
    analytics->resume();

    std::vector<double> delays;
    // The expected delays double from 5 s and are capped at 300: after 160 the next would be 320,
    // so both last values are 300.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto delay = waitForRetry();
        ASSERT_TRUE(delay);
        delays.push_back(*delay);
        // Nothing is sent before the delay is over.
        int sent = transport->sent;
        // Stopping 0.01 s short of the timer shows that no send happens early.
        clock->advance(*delay - 0.01);
        queue->drain();
        EXPECT_EQ(transport->sent, sent);
        // A start-up or activation meanwhile does not send early either.
        analytics->resume();
        queue->drain();
        EXPECT_EQ(transport->sent, sent);
        fireRetry();
        EXPECT_EQ(transport->sent, sent + 1);
    }
    EXPECT_EQ(delays, (std::vector<double>{5, 10, 20, 40, 80, 160, 300, 300}));

    // The cap holds after the eighth failure too.
    EXPECT_EQ(waitForRetry(), 300.0);

    // Registration succeeds (the delay starts again at 5 s); an event answered
    // {"ok": false} is a failure too.
    server.setAnswers({{kPath, {ok(R"({"installation_token":"tok-2"})")}},
                       {kEventsPath, {ok(R"({"ok":false})"), ok(R"({"ok":true})")}}});
    // The failed registrations stored no token.
    EXPECT_EQ(tokenItem(), std::nullopt);
    fireRetry();
    // Registration succeeded and stored tok-2; the event then got {"ok":false}, and its retry
    // delay restarts at 5 s.
    EXPECT_EQ(waitForRetry(), 5.0);
    EXPECT_EQ(tokenItem(), "tok-2");
    fireRetry();
    ASSERT_TRUE(queue->runUntil([&] { return stateOnDisk().value("reported", false); }));
    // The report is done, so no retry timer is left.
    EXPECT_FALSE(clock->nextDeadline().has_value());
    EXPECT_EQ(server.requests().back()["headers"]["authorization"], "Bearer tok-2");
}

// The event failed with 503, leaving a pending retry when the run ends; the token and eventID must
// survive into the next run.
TEST_F(FirstFrameAnalyticsTest, AnEventPendingAtExitIsSentAfterTheNextStart) {
    server.setAnswers({{kPath, {ok(R"({"installation_token":"tok-3"})")}}, {kEventsPath, {status(503)}}});
    auto layer = std::make_shared<FakeLayer>();
    layer->state.readyForDisplay = true;
    analytics->observe(layer, 20, [] { return true; });
    poll();
    ASSERT_TRUE(waitForRetry());
    auto eventID = stateOnDisk()["eventID"];
    // The token is kept only in the secret store.
    EXPECT_EQ(tokenItem(), "tok-3");
    EXPECT_EQ(test::readText(stateFile).find("tok-3"), std::string::npos);

    // The process ends; the next run resumes at start-up.
    server.setAnswers({{kEventsPath, {ok(R"({"ok":true})")}}});
    start(server.url(kPath));
    analytics->resume();
    ASSERT_TRUE(queue->runUntil([&] { return stateOnDisk().value("reported", false); }));
    // The stored token is reused, so the only send of the new run is the event itself.
    EXPECT_EQ(transport->sent, 1);  // no second registration
    auto last = server.requests().back();
    EXPECT_EQ(last["headers"]["authorization"], "Bearer tok-3");
    EXPECT_EQ(json::parse(last["body"].get<std::string>())["event_id"], eventID);
    // The token is deleted once the event is accepted.
    EXPECT_EQ(tokenItem(), std::nullopt);
}

// An older state file with a token and a lowercase eventID: resume sends the event with that
// token, moves the token to the secret store, and rewrites the ID in uppercase.
TEST_F(FirstFrameAnalyticsTest, ATokenInAnOlderStateFileMovesToTheSecretStore) {
    server.setAnswers({{kEventsPath, {status(500)}}});
    std::filesystem::create_directories(stateFile.parent_path());
    test::writeText(
        stateFile,
        R"({"eventID":"8e0b3c52-2f0c-4c4b-9c39-6e1d5c1e7a10","token":"old-token","reported":false})");
    analytics->resume();
    ASSERT_TRUE(waitForRetry());
    EXPECT_EQ(server.requests().at(0)["headers"]["authorization"], "Bearer old-token");
    EXPECT_EQ(tokenItem(), "old-token");
    auto state = stateOnDisk();
    EXPECT_FALSE(state.contains("token"));
    EXPECT_EQ(state["eventID"], "8E0B3C52-2F0C-4C4B-9C39-6E1D5C1E7A10");
}

// The request never reaches the stranger server. The attempt counts as a failure with a 5 s retry,
// and no token or reported flag is kept.
TEST_F(FirstFrameAnalyticsTest, AServerWithTheWrongCertificateIsAFailure) {
    test::TestHttpsServer stranger(*certificates, "stranger");
    stranger.setAnswers({{kPath, {ok(R"({"installation_token":"stolen"})")}}});
    start(stranger.url(kPath));
    auto layer = std::make_shared<FakeLayer>();
    layer->state.readyForDisplay = true;
    analytics->observe(layer, 20, [] { return true; });
    poll();
    EXPECT_EQ(waitForRetry(), 5.0);
    EXPECT_EQ(transport->sent, 1);
    EXPECT_TRUE(stranger.requests().empty());
    EXPECT_EQ(tokenItem(), std::nullopt);
    EXPECT_EQ(stateOnDisk()["reported"], false);
}

// A file stands where the state folder belongs, so the state cannot be written. Retries are still
// scheduled (5 s, then 10 s), but nothing is ever sent.
TEST_F(FirstFrameAnalyticsTest, NothingIsSentWhileTheStateCannotBeKept) {
    std::filesystem::create_directories(dir / "blocked");
    test::writeText(dir / "blocked" / "Application Support", "a file where the folder belongs");
    stateFile = dir / "blocked" / "Application Support" / "DisplayFirstFrameAnalytics.v1.json";
    start(server.url(kPath));
    auto layer = std::make_shared<FakeLayer>();
    layer->state.readyForDisplay = true;
    analytics->observe(layer, 20, [] { return true; });
    poll();
    EXPECT_EQ(waitForRetry(), 5.0);
    fireRetry();
    EXPECT_EQ(waitForRetry(), 10.0);
    EXPECT_EQ(transport->sent, 0);
}

// An unparsable state file gives resume nothing to send; the next shown frame starts a new report
// with a fresh, well-formed eventID.
TEST_F(FirstFrameAnalyticsTest, ADamagedStateFileIsReplacedByANewReport) {
    server.setAnswers({{kPath, {status(500)}}});
    std::filesystem::create_directories(stateFile.parent_path());
    test::writeText(stateFile, "{not json");
    analytics->resume();
    queue->drain();
    EXPECT_EQ(transport->sent, 0);

    auto layer = std::make_shared<FakeLayer>();
    layer->state.readyForDisplay = true;
    analytics->observe(layer, 20, [] { return true; });
    poll();
    ASSERT_TRUE(waitForRetry());
    EXPECT_EQ(transport->sent, 1);
    EXPECT_TRUE(uuid::isWellFormed(stateOnDisk()["eventID"].get<std::string>()));
}

TEST_F(FirstFrameAnalyticsTest, PollingStopsUnlessTheLayerShowsAPicture) {
    server.setAnswers({{kPath, {status(500)}}});
    struct Case {
        const char* name;
        std::function<void(FakeLayer&, bool& active, bool& current)> setUp;
        // Poll number at which the layer becomes ready; the limit passed to observe is 20 polls.
        int readyAtPoll;  // 0: never
        int expectedReads;
        bool reported;
    };
    // A hidden, detached, empty or failed layer stops polling after one read. A background app or
    // a stale generation stops it before any read. A layer never ready is read 20 times, and one
    // ready at the fifth poll is read 5 times and reported.
    const std::vector<Case> cases = {
        {"hidden", [](FakeLayer& l, bool&, bool&) { l.state.hidden = true; }, 1, 1, false},
        {"detached", [](FakeLayer& l, bool&, bool&) { l.state.attached = false; }, 1, 1, false},
        {"empty bounds", [](FakeLayer& l, bool&, bool&) { l.state.emptyBounds = true; }, 1, 1, false},
        {"failed", [](FakeLayer& l, bool&, bool&) { l.state.failed = true; }, 1, 1, false},
        {"application in the background", [](FakeLayer&, bool& a, bool&) { a = false; }, 1, 0, false},
        {"another video generation", [](FakeLayer&, bool&, bool& c) { c = false; }, 1, 0, false},
        {"never ready in 20 polls", [](FakeLayer&, bool&, bool&) {}, 0, 20, false},
        {"ready at the fifth poll", [](FakeLayer&, bool&, bool&) {}, 5, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(server.url(kPath));
        auto layer = std::make_shared<FakeLayer>();
        bool current = true;
        active = true;
        c.setUp(*layer, active, current);
        analytics->observe(layer, 20, [&current] { return current; });
        for (int i = 1; i <= 25; ++i) {
            if (i == c.readyAtPoll) layer->state.readyForDisplay = true;
            poll();
        }
        EXPECT_EQ(layer->reads, c.expectedReads);
        // A report shows up as work waiting on the analytics queue, which is only drained
        // afterwards.
        EXPECT_EQ(queue->pending() > 0, c.reported);
        queue->drain();
        // Removing the state file keeps one case's report from suppressing the next.
        std::filesystem::remove(stateFile);
    }

    // A layer that goes away ends the polling too.
    start(server.url(kPath));
    auto layer = std::make_shared<FakeLayer>();
    std::weak_ptr<FakeLayer> weak = layer;
    analytics->observe(layer, 20, [] { return true; });
    // The report holds the layer weakly enough that releasing it ends polling with no work or
    // timer left.
    layer.reset();
    poll(3);
    EXPECT_EQ(queue->pending(), 0u);
    EXPECT_FALSE(clock->nextDeadline().has_value());
}

// Without a base URL the report never reads the layer, creates no state file and sends nothing.
TEST_F(FirstFrameAnalyticsTest, WithoutAnEndpointNothingIsKeptOrSent) {
    start(std::nullopt);
    auto layer = std::make_shared<FakeLayer>();
    layer->state.readyForDisplay = true;
    analytics->observe(layer, 20, [] { return true; });
    analytics->resume();
    poll(3);
    queue->drain();
    EXPECT_EQ(layer->reads, 0);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    EXPECT_EQ(transport->sent, 0);

    struct Case {
        json plist;
        std::optional<std::string> expected;
    };
    // Only an https string under FirstFrameAnalyticsBaseURL is accepted; a missing key, an http
    // URL or a number give no endpoint.
    const Case cases[] = {
        {json::object(), std::nullopt},
        {{{"FirstFrameAnalyticsBaseURL", "https://service.example/api/display/installations"}},
         "https://service.example/api/display/installations"},
        {{{"FirstFrameAnalyticsBaseURL", "http://service.example/api/display/installations"}}, std::nullopt},
        {{{"FirstFrameAnalyticsBaseURL", 42}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirstFrameAnalytics::baseURLSetting(InfoPlist(c.plist)), c.expected) << c.plist.dump();
    }
}

}  // namespace
}  // namespace slate
