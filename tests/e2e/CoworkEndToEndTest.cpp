// Two sample hosts against one receiver in this process: the first is the
// connected computer, the second joins over the LAN listener, or through the
// test relay as a saved remote computer; the session switches between them
// and hands the receiver back on stop.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#if SLATE_TEST_ACCOUNT_SERVICE
#include "account/TestAccountService.h"
#endif
#include "e2e/ConnectionEvents.h"
#include "e2e/ProgramsTest.h"
#include "e2e/RecentLANPairings.h"
#include "pairing/RelayCredentials.h"
#include "platform/Encoding.h"
#include "platform_video/H264Fixtures.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/LANPairingStore.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/RemotePairingTexts.h"
#include "receiver/StreamsTestScreen.h"
#include "receiver/VideoReceiver.h"
#include "relay/RelayRig.h"
#include "support/InCi.h"
#include "support/NetworkIsolation.h"
#include "support/ShellCommand.h"
#include "support/ShellScript.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

struct CoworkHostState {
    std::string id;
    crypto::SecretBytes key;
    std::filesystem::path dir;
};

class CoworkEndToEndTest : public ProgramsTest {
protected:
    void SetUp() override {
        requirePrograms({"samplehost"});
        if (IsSkipped()) return;
        stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
        h264Fixture(kFixture720);
        hostA = makeHost("0a1b2c3d-0000-4000-8000-00000000000a", "hostA", 1);
        hostB = makeHost("9f8e7d6c-0000-4000-8000-00000000000b", "hostB", 2);
        ASSERT_TRUE(writeRecentPairings(*secrets, recentPairings()));

        VideoReceiverServices services;
        services.mainQueue = main;
        services.defaults = std::make_shared<UserDefaults>(dir / "defaults.json");
        services.secrets = secrets;
        services.documents = dir / "Documents";
        services.deviceName = "Test Receiver";
        prepare(services);
        receiver = VideoReceiver::create(std::move(services));
        receiver->setDelegate(screen);
        receiver->setCallbacks(screen->callbacks());
        receiver->start(port);
        ASSERT_TRUE(receiver->selectFreeLAN(hostA.id).has_value());
        ASSERT_TRUE(logs.waitFor("receiver listener stage=ready"));
    }
    void TearDown() override {
        if (receiver) receiver->shutdown();
        main->stop();
    }
    // Adds to the receiver's services before it is made.
    virtual void prepare(VideoReceiverServices&) {}
    // Both computers were used as the single computer within the week.
    virtual std::vector<RecentPairing> recentPairings() {
        return {{hostA.id, "Host " + hostA.id.substr(0, 4), 1},
                {hostB.id, "Host " + hostB.id.substr(0, 4), 2}};
    }

    CoworkHostState makeHost(const std::string& id, const std::string& folder, std::uint8_t fill) {
        CoworkHostState host{id, crypto::SecretBytes(Bytes(32, fill)), dir / folder};
        std::filesystem::create_directories(host.dir);
        std::ofstream(host.dir / "identity.json") << nlohmann::json{{"host", id}, {"name", "Host " + folder}, {"os", "macos"}}.dump();
        std::ofstream(host.dir / "pairing.key") << encoding::base64(host.key.view()) << "\n";
        return host;
    }
    std::unique_ptr<ProgramRun> runHost(const CoworkHostState& host, const std::string& seconds,
                                        const std::string& reportName = "report.json",
                                        std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"samplehost",
                                      "--state",
                                      host.dir.string(),
                                      "--connect",
                                      "127.0.0.1:" + std::to_string(port),
                                      "--seconds",
                                      seconds,
                                      "--video",
                                      stream.string(),
                                      "--fps",
                                      "30",
                                      "--report",
                                      (host.dir / reportName).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(std::move(args));
    }
    nlohmann::json report(const CoworkHostState& host) {
        std::ifstream in(host.dir / "report.json");
        return nlohmann::json::parse(in, nullptr, false);
    }

    // The session's published states, in order.
    struct Published {
        std::optional<std::string> active;
        std::map<std::string, std::string> routes;
    };
    std::mutex publishedMutex;
    std::vector<Published> published;
    std::vector<std::string> failures;
    bool waitForActive(const std::string& id, std::size_t routes) {
        return eventually([&] {
            std::lock_guard lock(publishedMutex);
            return !published.empty() && published.back().active == id && published.back().routes.size() == routes;
        });
    }

    // The connection caption's connected time in seconds; none without a
    // caption.
    std::optional<int> captionSeconds() {
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = answer->get_future();
        receiver->readConnectionHUD(
            [answer](std::optional<std::string> caption) { answer->set_value(std::move(caption)); });
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        const auto caption = future.get();
        static const std::regex connected(R"(已连接 (\d+):(\d+)$)");
        std::smatch match;
        if (!caption || !std::regex_search(*caption, match, connected)) return std::nullopt;
        return std::stoi(match[1]) * 60 + std::stoi(match[2]);
    }

    LogWatch logs;
    std::shared_ptr<ThreadQueue> main = std::make_shared<ThreadQueue>("main");
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    std::shared_ptr<RecordingStreamsScreen> screen = std::make_shared<RecordingStreamsScreen>();
    void startCoworkRecording(const CoworkComputer& kept, const CoworkComputer& joining) {
        receiver->startCowork(
            kept, joining,
            [this](std::optional<std::string> active, std::map<std::string, std::string> routes) {
                std::lock_guard lock(publishedMutex);
                published.push_back({std::move(active), std::move(routes)});
            },
            [this](std::string message) {
                std::lock_guard lock(publishedMutex);
                failures.push_back(std::move(message));
            });
    }
    // Waits until a host is connected and the receiver names `count`
    // eligible computers, one of them active; a second later (the host's
    // first pictures confirm its link as the application's) takes that one
    // as `kept`. `output` says what the hosts said, for a failure.
    void waitForKept(std::size_t count, const std::function<std::string()>& output,
                     std::vector<CoworkComputer>& computers, CoworkComputer& kept) {
        ASSERT_TRUE(eventually([&] { return receiver->isConnected(); })) << output();
        computers = receiver->eligibleCoworkComputers();
        ASSERT_EQ(computers.size(), count) << [&] {
            std::string ids;
            for (const auto& c : computers)
                ids += " " + c.id + (c.lan ? " lan" : "") + (c.remote ? " remote" : "");
            return "eligible:" + ids;
        }() << output();
        ASSERT_TRUE(eventually([&] { return receiver->activeCoworkComputer(computers).has_value(); }))
            << output();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto active = receiver->activeCoworkComputer(computers);
        ASSERT_TRUE(active);
        kept = *active;
    }
    // Stops the session (handing the receiver back or not) and waits for
    // the stop to finish.
    void stopCoworkAndWait(bool handBack) {
        std::promise<void> stopped;
        receiver->stopCowork(handBack, [&] { stopped.set_value(); });
        ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    void expectNoFailures() {
        std::lock_guard lock(publishedMutex);
        EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
    }
    // The touch phases and control types a host's report lists.
    static std::vector<std::string> touchPhases(const nlohmann::json& report) {
        std::vector<std::string> phases;
        for (const auto& message : report["controlMessages"]) {
            if (message.value("type", "") == "touch") phases.push_back(message.value("phase", ""));
        }
        return phases;
    }
    std::shared_ptr<VideoReceiver> receiver;
    std::filesystem::path stream;
    CoworkHostState hostA;
    CoworkHostState hostB;
};

// The system's clock, except that the next reading of wall time on the
// thread that armed it gives the moment it was asked for only once `until`
// holds: that thread was held up right after reading the clock, as a
// loaded machine may hold it.
class HeldWallClock final : public ::slate::Clock {
public:
    double uptime() const override { return system_->uptime(); }
    std::int64_t wallMs() const override {
        std::function<bool()> until;
        {
            std::lock_guard lock(mutex_);
            if (holder_ == std::this_thread::get_id()) {
                until = std::move(until_);
                holder_ = {};
            }
        }
        const std::int64_t asked = system_->wallMs();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (until && !until() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return asked;
    }
    void holdNextReading(std::function<bool()> until) {
        std::lock_guard lock(mutex_);
        holder_ = std::this_thread::get_id();
        until_ = std::move(until);
    }

private:
    const std::shared_ptr<::slate::Clock> system_ = ::slate::Clock::system();
    mutable std::mutex mutex_;
    mutable std::thread::id holder_;
    mutable std::function<bool()> until_;
};

class CoworkHeldClockTest : public CoworkEndToEndTest {
protected:
    void prepare(VideoReceiverServices& services) override { services.clock = clock; }
    // The use of `id`'s pairing as the receiver last recorded it.
    std::optional<std::int64_t> recordedUse(const std::string& id) {
        const auto bytes = LANPairingStore::readKeychain(*secrets);
        const auto state = bytes ? LANPairingStore::decode(*bytes) : std::nullopt;
        if (!state) return std::nullopt;
        for (const auto& host : state->hosts) {
            if (host.id == id) return host.lastSuccessfulUse;
        }
        return std::nullopt;
    }
    std::shared_ptr<HeldWallClock> clock = std::make_shared<HeldWallClock>();
};

// The computers are listed off the receiver's queue while the host that
// connects there has its use recorded: a list whose clock was read before
// that use still offers the host.
TEST_F(CoworkHeldClockTest, AComputerWhoseUseIsRecordedWhileTheListIsMadeStaysInIt) {
    const auto written = recordedUse(hostA.id);
    ASSERT_TRUE(written);
    const auto useRecorded = [&] { return recordedUse(hostA.id) > written; };
    auto first = runHost(hostA, "20");
    clock->holdNextReading(useRecorded);
    const auto computers = receiver->eligibleCoworkComputers();
    ASSERT_TRUE(useRecorded()) << first->output();
    std::set<std::string> ids;
    for (const auto& computer : computers) ids.insert(computer.id);
    EXPECT_EQ(ids, (std::set<std::string>{hostA.id, hostB.id}));
    first->stop();
}

// The same for the caption the computers list shows under a LAN computer.
TEST_F(CoworkHeldClockTest, AComputerWhoseUseIsRecordedWhileItsCaptionIsMadeIsNotExpired) {
    const auto written = recordedUse(hostA.id);
    ASSERT_TRUE(written);
    const auto useRecorded = [&] { return recordedUse(hostA.id) > written; };
    auto first = runHost(hostA, "20");
    clock->holdNextReading(useRecorded);
    const auto readiness = receiver->computerReadiness(hostA.id);
    ASSERT_TRUE(useRecorded()) << first->output();
    EXPECT_EQ(readiness.caption, "已配对 · 同一局域网连接");
    first->stop();
}

TEST_F(CoworkEndToEndTest, SecondHostJoinsOverTheLANAndTheSwitcherMovesBetweenThem) {
    auto first = runHost(hostA, "25");
    std::vector<CoworkComputer> computers;
    CoworkComputer kept;
    const auto hostsSaid = [&] { return first->output(); };
    ASSERT_NO_FATAL_FAILURE(waitForKept(2, hostsSaid, computers, kept));
    EXPECT_EQ(kept.id, hostA.id);
    const CoworkComputer joining = computers[0].id == hostA.id ? computers[1] : computers[0];

    startCoworkRecording(kept, joining);
    ASSERT_TRUE(waitForActive(hostA.id, 1));
    EXPECT_TRUE(logs.waitFor("QLCowork kept current route=USB"));
    EXPECT_TRUE(logs.waitFor("QLCowork kept original platform=macos route=USB"));

    // The second host dials the same listener, which now admits it to the
    // session; its first route switches the screen to it. It joins a few
    // seconds after the first, so the two connected times tell apart.
    receiver->setConnectionHUDEnabled(true);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto second = runHost(hostB, "12");
    ASSERT_TRUE(waitForActive(hostB.id, 2)) << second->output();
    EXPECT_TRUE(logs.waitFor("QLCowork showing joined route=USB"));
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch")) << second->output();
    // The caption counts from when the shown host's route came up.
    const auto joinedSeconds = captionSeconds();

    // A tap while the second host is shown reaches it only.
    receiver->sendTouch("began", 0.25, 0.5);
    receiver->sendTouch("ended", 0.25, 0.5);

    receiver->switchCowork(hostA.id);
    ASSERT_TRUE(waitForActive(hostA.id, 2));
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch", 2));
    const auto keptSeconds = captionSeconds();
    ASSERT_TRUE(joinedSeconds && keptSeconds);
    EXPECT_GE(*keptSeconds, *joinedSeconds + 2);

    // The second host ends; the shown host stays, and its loss is reported.
    EXPECT_EQ(second->wait(), 0) << second->output();
    ASSERT_TRUE(waitForActive(hostA.id, 1));
    EXPECT_TRUE(logs.waitFor("QLCowork peer ready=0 count=1"));

    // Inactive and back: the shown host is parked, then asked for a key
    // frame, and counts as shown again at its next picture.
    receiver->pauseCoworkForInactive();
    receiver->resumeCoworkAfterInactive();
    EXPECT_TRUE(logs.waitFor("QLCowork first frame after switch", 3));

    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(true));
    EXPECT_FALSE(receiver->isConnected());
    first->wait();

    // Back to the single-computer listener: the first host connects alone.
    auto again = runHost(hostA, "3", "alone.json");
    EXPECT_TRUE(eventually([&] { return receiver->isConnected(); })) << again->output();
    again->wait();
    expectNoFailures();

    // What each host received: the second was asked for a key frame when it
    // was shown, then parked (touch cancelled, speaker and microphone off).
    const auto b = report(hostB);
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b.value("handshake", ""), "ok");
    EXPECT_EQ(b["hello"].value("type", ""), "hello");
    const auto types = b["controlReceived"].get<std::vector<std::string>>();
    const auto kf = std::find(types.begin(), types.end(), "kf");
    ASSERT_NE(kf, types.end());
    const auto touch = std::find(kf, types.end(), "touch");
    ASSERT_NE(touch, types.end());
    EXPECT_NE(std::find(touch, types.end(), "legacyMedia"), types.end());
    EXPECT_EQ(touchPhases(b), (std::vector<std::string>{"began", "ended", "cancelled"}));
    const auto a = report(hostA);
    ASSERT_TRUE(a.is_object());
    const auto aTypes = a["controlReceived"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(aTypes.begin(), aTypes.end(), "kf"), aTypes.end());
    int cancelledAtA = 0;
    int cancelledAfterLastKeyFrameRequest = 0;
    for (const auto& message : a["controlMessages"]) {
        const auto type = message.value("type", "");
        if (type == "kf") cancelledAfterLastKeyFrameRequest = 0;
        if (type == "touch") {
            EXPECT_EQ(message.value("phase", ""), "cancelled") << message;
            ++cancelledAtA;
            ++cancelledAfterLastKeyFrameRequest;
        }
    }
    // Parked when the second host was shown, and again by the stop: the
    // link closes only after that cancel was written, so it follows the
    // resume's key-frame request. The inactive pause parks too when it runs
    // before the resume overtakes it, which depends on the queue's timing.
    EXPECT_EQ(cancelledAfterLastKeyFrameRequest, 1);
    EXPECT_GE(cancelledAtA, 2);
    EXPECT_LE(cancelledAtA, 3);
    EXPECT_GE(std::count(aTypes.begin(), aTypes.end(), "kf"), 2);
}

// The first computer is prepared for use away from home during its LAN
// link (it proves its remote identity under the LAN session and grants
// its relay invitation), then shares the screen with a second LAN host.
// Ending the session hands the receiver back to the selected computer, now
// a saved computer with its invitation: the search goes on to its remote
// session, and the list keeps showing it as ready, never as unprepared.
class CoworkPreparedComputerTest : public CoworkEndToEndTest {
protected:
    void prepare(VideoReceiverServices& services) override {
        services.remoteCredentials =
            relayCredentialFunctions(std::make_shared<RelayCredentials>(secrets, ::slate::Clock::system()));
    }
    bool statusSeen(const std::string& text) {
        return screen->events.waitUntil(
            [&](const std::vector<nlohmann::json>& all) {
                return std::any_of(all.begin(), all.end(), [&](const nlohmann::json& event) {
                    return event.value("event", "") == "status" && event.value("text", "") == text;
                });
            },
            std::chrono::seconds(20));
    }
    std::size_t statusesStartingWith(const std::string& prefix) {
        const auto all = screen->events.values();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const nlohmann::json& event) {
                return event.value("event", "") == "status" && event.value("text", "").starts_with(prefix);
            }));
    }
};

TEST_F(CoworkPreparedComputerTest, EndingTheSessionKeepsThePreparedComputersSavedInvitationInUse) {
    namespace texts = remote_pairing_texts;
    auto first = std::make_unique<ProgramRun>(std::vector<std::string>{
        "samplehost", "--state", hostA.dir.string(), "--connect", "127.0.0.1:" + std::to_string(port),
        "--seconds", "40", "--video", stream.string(), "--fps", "30", "--remote-pairing", "grant",
        "--feature-access", "bound"});
    // Prepared: the list shows it ready away from home.
    ASSERT_TRUE(eventually(
        [&] { return receiver->computerReadiness(hostA.id).caption == std::string(texts::kReady); },
        std::chrono::seconds(20)))
        << first->output();
    const auto saved = receiver->savedRemoteHosts();
    ASSERT_EQ(saved.size(), 1u);
    const std::string room = saved[0].id;
    const std::string name = saved[0].name;
    EXPECT_TRUE(receiver->remoteReadiness(room).ready);

    std::vector<CoworkComputer> computers;
    CoworkComputer kept;
    const auto hostsSaid = [&] { return first->output(); };
    ASSERT_NO_FATAL_FAILURE(waitForKept(2, hostsSaid, computers, kept));
    ASSERT_EQ(kept.id, hostA.id);
    ASSERT_TRUE(kept.remote);
    const CoworkComputer joining = computers[0].id == hostA.id ? computers[1] : computers[0];
    startCoworkRecording(kept, joining);
    ASSERT_TRUE(waitForActive(hostA.id, 1));
    auto second = runHost(hostB, "20");
    ASSERT_TRUE(waitForActive(hostB.id, 2)) << second->output();

    // "结束协同": the receiver goes back to the selected computer.
    ASSERT_EQ(statusesStartingWith("正在连接“"), 0u);
    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(true));
    // After the LAN head start the search takes the saved invitation.
    EXPECT_TRUE(statusSeen("正在连接“" + name + "”…")) << first->output();
    EXPECT_EQ(statusesStartingWith("尚未完成"), 0u);
    EXPECT_EQ(receiver->computerReadiness(hostA.id).caption, std::string(texts::kReady));
    EXPECT_TRUE(receiver->remoteReadiness(room).ready);
    expectNoFailures();
    first->stop();
    second->stop();
}

// During a session the computer on screen is the shown member: the display
// mode menu binds its request to it, the request reaches that host and no
// other, and a request bound to the member shown before a switch is
// dropped (the menu then asks the user to open it again).
TEST_F(CoworkEndToEndTest, DisplayModeRequestsReachOnlyTheShownMember) {
    std::ofstream(dir / "windows.json") << nlohmann::json::array().dump();
    const std::vector<std::string> sideTools{"--windows", (dir / "windows.json").string()};
    auto first = runHost(hostA, "40", "report.json", sideTools);
    std::vector<CoworkComputer> computers;
    CoworkComputer kept;
    const auto hostsSaid = [&] { return first->output(); };
    ASSERT_NO_FATAL_FAILURE(waitForKept(2, hostsSaid, computers, kept));
    ASSERT_EQ(kept.id, hostA.id);
    const CoworkComputer joining = computers[0].id == hostA.id ? computers[1] : computers[0];
    const auto shownIs = [&](const std::string& id) {
        return eventually([&] { return receiver->displayHostPresentation() == id; });
    };

    startCoworkRecording(kept, joining);
    ASSERT_TRUE(waitForActive(hostA.id, 1));
    EXPECT_TRUE(shownIs(hostA.id)) << testing::PrintToString(receiver->displayHostPresentation());

    auto second = runHost(hostB, "30", "report.json", sideTools);
    ASSERT_TRUE(waitForActive(hostB.id, 2)) << second->output();
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch")) << second->output();
    ASSERT_TRUE(shownIs(hostB.id)) << testing::PrintToString(receiver->displayHostPresentation());

    // The menu opened over the second host switches the second host.
    const auto menuOverB = receiver->displayHostPresentation();
    receiver->sendSideDisplayMode("mirror", menuOverB);
    ASSERT_TRUE(logs.waitFor("display mode request queued: mirror", 1));

    // The first host is shown before the choice: the menu over the second
    // one sees another computer on screen, and its request reaches nobody.
    receiver->switchCowork(hostA.id);
    ASSERT_TRUE(waitForActive(hostA.id, 2));
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch", 2));
    ASSERT_TRUE(shownIs(hostA.id));
    EXPECT_NE(receiver->displayHostPresentation(), menuOverB);
    receiver->sendSideDisplayMode("mirror", menuOverB);
    EXPECT_TRUE(logs.waitFor("display mode request dropped: stale-route-or-capability", 1));

    // A menu opened over the first host switches the first host.
    const auto menuOverA = receiver->displayHostPresentation();
    receiver->sendSideDisplayMode("mirror", menuOverA);
    ASSERT_TRUE(logs.waitFor("display mode request queued: mirror", 2));

    // Give the last request time to arrive before the session ends.
    receiver->sendTouch("began", 0.5, 0.5);
    receiver->sendTouch("ended", 0.5, 0.5);
    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(false));
    first->stop();
    second->stop();
    expectNoFailures();

    const auto displayRequests = [](const nlohmann::json& report) {
        int count = 0;
        for (const auto& message : report["controlMessages"]) {
            if (message.value("type", "") == "sideDisplayMode") {
                EXPECT_EQ(message.value("mode", ""), "mirror") << message;
                ++count;
            }
        }
        return count;
    };
    const auto a = report(hostA);
    const auto b = report(hostB);
    ASSERT_TRUE(a.is_object()) << first->output();
    ASSERT_TRUE(b.is_object()) << second->output();
    EXPECT_EQ(displayRequests(a), 1);
    EXPECT_EQ(displayRequests(b), 1);
}

// What avahi-browse resolves for the receiver's service type: each
// instance's name with its TXT "connectHost".
std::map<std::string, std::string> browseAnnouncements() {
    const auto run = runShellScript("timeout 30 avahi-browse -rpt _slatebeacon._tcp 2>/dev/null");
    std::map<std::string, std::string> found;
    std::istringstream lines(run.output);
    std::string line;
    static const std::regex escaped(R"(\\(\d{3}))");
    static const std::regex host(R"re("connectHost=([^"]*)")re");
    while (std::getline(lines, line)) {
        if (!line.starts_with("=;")) continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ';');) fields.push_back(field);
        if (fields.size() < 10) continue;
        // Parsable output writes bytes as \DDD (a space is \032).
        std::string name;
        std::sregex_iterator at(fields[3].begin(), fields[3].end(), escaped), end;
        std::size_t last = 0;
        for (; at != end; ++at) {
            name += fields[3].substr(last, static_cast<std::size_t>(at->position()) - last);
            name += static_cast<char>(std::stoi((*at)[1]));
            last = static_cast<std::size_t>(at->position() + at->length());
        }
        name += fields[3].substr(last);
        std::smatch match;
        found[name] = std::regex_search(fields[9], match, host) ? match[1].str() : "";
    }
    return found;
}

// Waits (a minute at most) until the announcements satisfy `wanted`.
template <typename Wanted>
bool waitForAnnouncements(Wanted wanted, std::map<std::string, std::string>& last) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        last = browseAnnouncements();
        if (wanted(last)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
}

std::string describe(const std::map<std::string, std::string>& announcements) {
    std::string text;
    for (const auto& [name, host] : announcements) text += "[" + name + " -> " + host + "] ";
    return text;
}

// The joining host's sound waits for its first picture after the switch,
// and a host that is no longer shown never reaches the pipeline. The
// joining host sends no stream of its own: its script sends sound at once
// when asked for a key frame, then one picture; more sound once the
// receiver talks to it again (it does only after that picture was shown);
// and, after it was parked, sound and a picture that nobody may see.
TEST_F(CoworkEndToEndTest, TheShownHostsSoundWaitsForItsFirstPictureAndAParkedHostIsNotHeard) {
    const auto& fixture = h264Fixture(kFixture720);
    ASSERT_GE(fixture.accessUnits.size(), 3u);
    Bytes sound = {'L', 'A', 'V', '1', 0x01};
    sound.resize(5 + 960, 0);
    const std::string soundLine = nlohmann::json{{"sendBase64", encoding::base64(sound)}}.dump();
    {
        std::ofstream script(hostB.dir / "script.jsonl");
        script << R"({"expect": "kf", "within": 60})" << "\n";
        for (int i = 0; i < 3; ++i) script << soundLine << "\n";
        for (std::size_t i = 0; i < 3; ++i) {
            script << nlohmann::json{{"sendBase64", encoding::base64(fixture.accessUnits[i])}}.dump() << "\n";
        }
        // The receiver's first frame to this host: the test's touch.
        script << R"({"expect": "touch", "within": 60})" << "\n";
        for (int i = 0; i < 3; ++i) script << soundLine << "\n";
        // Parked: its touch is cancelled.
        script << R"({"expect": "touch", "within": 60})" << "\n";
        for (int i = 0; i < 3; ++i) script << soundLine << "\n";
        script << nlohmann::json{{"sendBase64", encoding::base64(fixture.accessUnits[0])}}.dump() << "\n";
    }

    auto first = runHost(hostA, "30");
    std::vector<CoworkComputer> computers;
    CoworkComputer kept;
    const auto hostsSaid = [&] { return first->output(); };
    ASSERT_NO_FATAL_FAILURE(waitForKept(2, hostsSaid, computers, kept));
    const CoworkComputer joining = computers[0].id == hostA.id ? computers[1] : computers[0];
    startCoworkRecording(kept, joining);
    ASSERT_TRUE(waitForActive(hostA.id, 1));

    ProgramRun second(std::vector<std::string>{
        "samplehost", "--state", hostB.dir.string(), "--connect", "127.0.0.1:" + std::to_string(port), "--seconds",
        "12", "--tone", "440", "--script", (hostB.dir / "script.jsonl").string(), "--report",
        (hostB.dir / "report.json").string()});
    ASSERT_TRUE(waitForActive(hostB.id, 2)) << second.output();
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch")) << second.output();
    // The sound came before the picture on the same link: it was dropped.
    const nlohmann::json heard = {{"event", "mediaPacket"}};
    EXPECT_EQ(screen->count(heard), 0u);

    receiver->sendTouch("began", 0.5, 0.5);
    ASSERT_TRUE(screen->waitFor(heard, 3)) << second.output();

    // Back to the first host: the joining host is parked, and what it sends
    // from then on is not heard or shown.
    receiver->switchCowork(hostA.id);
    ASSERT_TRUE(waitForActive(hostA.id, 2));
    EXPECT_EQ(second.wait(), 0) << second.output();
    ASSERT_TRUE(logs.waitFor("QLCowork peer ready=0 count=1"));
    EXPECT_EQ(screen->count(heard), 3u);
    const auto b = report(hostB);
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b["script"].value("result", ""), "ok") << b["script"].dump();
    EXPECT_EQ(touchPhases(b), (std::vector<std::string>{"began", "cancelled"}));

    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(false));
    first->wait();
}

// The receiver announces itself through an Avahi daemon of its own: the
// test process runs in network and mount namespaces of its own, and
// cowork-announce.sh starts a system bus and avahi-daemon there, on a veth
// pair, with a private /run.
class CoworkAnnouncementTest : public CoworkEndToEndTest {
protected:
    void SetUp() override {
        if (!isolation().realRoot || !isolation().privateNetwork) {
            if (inCi()) FAIL() << "needs root to run daemons in the test's own namespaces";
            GTEST_SKIP() << "needs root to run daemons in the test's own namespaces";
        }
        daemons = dir / "daemons";
        std::filesystem::create_directories(daemons);
        const ShellScriptRun run = runShellScript(script("start"));
        ASSERT_TRUE(run.exited) << run.output;
        if (run.status == ShellScriptRun::kSkipStatus) {
            if (inCi()) FAIL() << run.output;
            GTEST_SKIP() << run.output;
        }
        ASSERT_EQ(run.status, 0) << run.output;
        started = true;
        CoworkEndToEndTest::SetUp();
    }
    void TearDown() override {
        CoworkEndToEndTest::TearDown();
        if (started) runShellScript(script("stop"));
    }
    std::string script(const std::string& action) const {
        return std::string(SLATE_SOURCE_DIR "/tests/e2e/cowork-announce.sh ") + action + " " + daemons.string() +
               " 2>&1";
    }

    std::filesystem::path daemons;
    bool started = false;
};

// The session announces the computer it waits for under its own name, and
// the stop puts the receiver's own announcement back.
TEST_F(CoworkAnnouncementTest, TheReceiversAnnouncementIsRestoredAfterTheSessionStops) {
    auto first = runHost(hostA, "30");
    std::vector<CoworkComputer> computers;
    CoworkComputer kept;
    const auto hostsSaid = [&] { return first->output(); };
    ASSERT_NO_FATAL_FAILURE(waitForKept(2, hostsSaid, computers, kept));
    const CoworkComputer joining = computers[0].id == hostA.id ? computers[1] : computers[0];

    std::map<std::string, std::string> seen;
    const std::string own = "Test Receiver";
    const std::string session = "Test Receiver Cowork " + hostB.id.substr(0, 8);
    ASSERT_TRUE(waitForAnnouncements([&](const auto& all) { return all.contains(own) && all.at(own) == hostA.id; },
                                     seen))
        << describe(seen);

    startCoworkRecording(kept, joining);
    ASSERT_TRUE(waitForActive(hostA.id, 1));
    EXPECT_TRUE(waitForAnnouncements(
        [&](const auto& all) { return all.contains(session) && all.at(session) == hostB.id && !all.contains(own); },
        seen))
        << describe(seen);

    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(true));
    EXPECT_TRUE(waitForAnnouncements(
        [&](const auto& all) { return all.contains(own) && all.at(own) == hostA.id && !all.contains(session); },
        seen))
        << describe(seen);
    first->wait();
}

// The second computer is a saved remote computer reached through the test
// relay: the session starts its remote peer, which confirms the host's
// identity, waits for its first key frame and shows it by the route "中继".
class CoworkRemoteEndToEndTest : public CoworkEndToEndTest {
protected:
    void SetUp() override {
        requirePrograms({"samplehost", "testrelay"});
        if (IsSkipped()) return;
        relay.emplace(certificates, relayKnobs());
        invitation = relay->invitation();
        std::ofstream(dir / "invitation.txt") << invitation->encodedCode() << "\n";
        hostR = makeHost("5e5e5e5e-0000-4000-8000-00000000000c", "hostR", 3);
        CoworkEndToEndTest::SetUp();
    }
    void prepare(VideoReceiverServices& services) override {
        // Saved as the receiver saves a granted computer whose identity was
        // proven: the permission, the invitation code, the pinned key.
        auto credentials = std::make_shared<RelayCredentials>(secrets, ::slate::Clock::system());
        services.remoteCredentials = relayCredentialFunctions(credentials);
        ASSERT_TRUE(services.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
        RemoteHostProfiles profiles(*services.defaults, services.remoteCredentials, [] { return 1.7e9; });
        const auto added = profiles.add(invitation->encodedCode(), "Studio Mac", true);
        ASSERT_TRUE(added);
        room = added->id;
        ASSERT_TRUE(profiles.enrollLAN(room, "Studio Mac", "macos", *invitationPublicKey(*invitation), true));
        services.remoteInfo = InfoPlist(nlohmann::json{{"P2PSignalingPort", relay->signalPort()}});
        services.relayCaFile = certificates.caFile();
    }
    // Extra options of the test relay.
    virtual std::vector<std::string> relayKnobs() { return {}; }
    // The relay's transcript, for a failure's message.
    std::string relayTranscript() const {
        std::ifstream in(relay->transcript());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::unique_ptr<ProgramRun> runRemoteHost(const std::string& seconds,
                                              std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"samplehost", "--state", hostR.dir.string(), "--remote-invitation",
                                      (dir / "invitation.txt").string(),
                                      // On loopback the direct path would win; this test is about the relay.
                                      "--relay-only", "--relay-ca", certificates.caFile().string(),
                                      "--signal-port", std::to_string(relay->signalPort()), "--seconds",
                                      seconds, "--video", stream.string(), "--fps", "30", "--report",
                                      (hostR.dir / "report.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(std::move(args));
    }

    // Waits until the connected computer is kept with LAN host A offered
    // beside it, then starts the session keeping it with A joining; the
    // kept computer comes up first, on its running relay session.
    void keepWithHostAJoining(const std::function<std::string()>& hostsSaid, CoworkComputer& kept) {
        std::vector<CoworkComputer> computers;
        ASSERT_NO_FATAL_FAILURE(waitForKept(3, hostsSaid, computers, kept));
        const auto joining = std::find_if(computers.begin(), computers.end(),
                                          [&](const CoworkComputer& c) { return c.id == hostA.id; });
        ASSERT_NE(joining, computers.end());
        startCoworkRecording(kept, *joining);
        ASSERT_TRUE(waitForActive(kept.id, 1));
        EXPECT_TRUE(logs.waitFor("QLCowork kept current route=中继"));
    }

    TestCertificates certificates;
    std::optional<TestRelay> relay;
    std::optional<RelayInvitation> invitation;
    std::string room;
    CoworkHostState hostR;
};

TEST_F(CoworkRemoteEndToEndTest, ASavedRemoteComputerJoinsThroughTheRelayAndTheSwitcherMovesBetweenThem) {
    auto first = runHost(hostA, "40");
    std::vector<CoworkComputer> computers;
    CoworkComputer kept;
    const auto hostsSaid = [&] { return first->output(); };
    ASSERT_NO_FATAL_FAILURE(waitForKept(3, hostsSaid, computers, kept));
    EXPECT_EQ(kept.id, hostA.id);
    const auto remote = std::find_if(computers.begin(), computers.end(),
                                     [&](const CoworkComputer& c) { return c.remote && !c.lan; });
    ASSERT_NE(remote, computers.end());
    EXPECT_EQ(remote->id, room);

    // The remote computer waits in its relay room; a joining computer
    // without a LAN pairing gets its remote start at once.
    auto second = runRemoteHost("25");
    startCoworkRecording(kept, *remote);
    ASSERT_TRUE(waitForActive(room, 2)) << second->output() << relay->output();
    EXPECT_TRUE(logs.waitFor("QLCowork remote identity confirmed"));
    EXPECT_TRUE(logs.waitFor("QLCowork showing joined route=中继"));
    {
        std::lock_guard lock(publishedMutex);
        EXPECT_EQ(published.back().routes.at(room), "中继");
        EXPECT_EQ(published.back().routes.at(hostA.id), "USB");
    }
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch")) << second->output();

    // A tap while the remote host is shown travels through the relay to it.
    receiver->sendTouch("began", 0.25, 0.5);
    receiver->sendTouch("ended", 0.25, 0.5);

    // The switcher moves between the LAN host and the remote host, and each
    // shows its pictures again.
    receiver->switchCowork(hostA.id);
    ASSERT_TRUE(waitForActive(hostA.id, 2));
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch", 2));
    receiver->switchCowork(room);
    ASSERT_TRUE(waitForActive(room, 2));
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch", 3));

    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(false));
    EXPECT_FALSE(receiver->isConnected());
    first->wait();
    second->wait();
    expectNoFailures();

    // The remote host heard the session's hello with this receiver's id,
    // was asked for a key frame each time it was shown, got the tap, and
    // was parked at the switch and at the stop.
    const auto r = report(hostR);
    ASSERT_TRUE(r.is_object()) << second->output();
    EXPECT_EQ(r.value("handshake", ""), "ok");
    EXPECT_EQ(r["hello"].value("type", ""), "hello");
    EXPECT_EQ(r["hello"].value("device", ""), "iPad");
    EXPECT_EQ(r["hello"].value("id", ""), receiver->installID());
    const auto types = r["controlReceived"].get<std::vector<std::string>>();
    EXPECT_GE(std::count(types.begin(), types.end(), "kf"), 3);
    // On a miss: what the host got in order, and how the relay saw each of
    // its connections end.
    EXPECT_EQ(touchPhases(r), (std::vector<std::string>{"began", "ended", "cancelled", "cancelled"}))
        << r["controlReceived"].dump() << "\n"
        << relayTranscript() << second->output();
    EXPECT_GE(r.value("pongsReceived", 0), 1);
    // The LAN host saw none of the tap: only its parkings, when the remote
    // host was shown each time.
    const auto a = report(hostA);
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(touchPhases(a), (std::vector<std::string>{"cancelled", "cancelled"}));
}

// The connected computer is the remote one: the session takes its running
// relay session over without reconnecting (no second hello), and a LAN host
// joins beside it.
TEST_F(CoworkRemoteEndToEndTest, TheRunningRemoteSessionIsTakenOverAndALANHostJoinsBesideIt) {
    auto remoteHost = runRemoteHost("30");
    ASSERT_TRUE(receiver->connectRemoteHost(room));
    CoworkComputer kept;
    ASSERT_NO_FATAL_FAILURE(
        keepWithHostAJoining([&] { return remoteHost->output() + relay->output(); }, kept));
    EXPECT_EQ(kept.id, room);

    auto lan = runHost(hostA, "15");
    ASSERT_TRUE(waitForActive(hostA.id, 2)) << lan->output();
    EXPECT_TRUE(logs.waitFor("QLCowork showing joined route=USB"));
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch")) << lan->output();

    receiver->switchCowork(room);
    ASSERT_TRUE(waitForActive(room, 2));
    ASSERT_TRUE(logs.waitFor("QLCowork first frame after switch", 2)) << remoteHost->output();

    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(false));
    lan->wait();
    remoteHost->wait();
    expectNoFailures();

    // Parked when the LAN host was shown, then asked for a key frame when
    // shown again, all on the first link: one hello before. (After the
    // stop the receiver's own session to the selected computer starts over
    // with a hello of its own.)
    const auto r = report(hostR);
    ASSERT_TRUE(r.is_object()) << remoteHost->output();
    const auto types = r["controlReceived"].get<std::vector<std::string>>();
    const auto parked = std::find(types.begin(), types.end(), "touch");
    ASSERT_NE(parked, types.end());
    const auto shownAgain = std::find(parked, types.end(), "kf");
    ASSERT_NE(shownAgain, types.end());
    EXPECT_EQ(std::count(types.begin(), shownAgain, "hello"), 1);
    EXPECT_EQ(touchPhases(r).front(), "cancelled");
}

// A "featureAccess" that the receiver ignores (its "remotePreview" is not a
// Boolean) leaves the running remote session's proven identity alone: the
// session can still take that remote session over.
TEST_F(CoworkRemoteEndToEndTest, AnIgnoredFeatureAccessKeepsTheProvenIdentity) {
    std::ofstream(dir / "script.jsonl")
        << R"({"after": 0, "send": {"type": "featureAccess", "remotePreview": "yes"}})" << "\n";
    auto remoteHost = runRemoteHost("30", {"--script", (dir / "script.jsonl").string()});
    ASSERT_TRUE(receiver->connectRemoteHost(room));
    CoworkComputer kept;
    // The host's identity comes first, the ignored message right after it;
    // the kept computer is taken a second after the link is up.
    ASSERT_NO_FATAL_FAILURE(
        keepWithHostAJoining([&] { return remoteHost->output() + relay->output(); }, kept));
    EXPECT_EQ(kept.id, room);
    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(false));
    remoteHost->stop();
    expectNoFailures();
}

// The computer connected through the relay is also a used LAN pairing that
// proved the same identity, and the receiver has a private LAN address (an
// Ethernet-type interface of the test's own namespace). The host answers the
// receiver's LAN preference offer and commits the local route but stays on
// the relay, so a reservation is pending when the session starts.
class CoworkLANPreferenceTest : public CoworkRemoteEndToEndTest {
protected:
    static constexpr const char* kInterface = "slatecwp0";
    static constexpr const char* kPeer = "slatecwp1";
    static constexpr const char* kAddress = "10.87.0.1";

    void SetUp() override {
        requirePrograms({"samplehost", "testrelay"});
        if (IsSkipped()) return;
        run(std::string("ip link del ") + kInterface + " 2>/dev/null");
        if (!run(std::string("ip link add ") + kInterface + " type veth peer name " + kPeer) ||
            !run(std::string("ip link set ") + kInterface + " up") ||
            !run(std::string("ip link set ") + kPeer + " up") ||
            !run(std::string("ip addr add ") + kAddress + "/24 dev " + kInterface)) {
            if (inCi()) FAIL() << "cannot add the LAN interface (needs CAP_NET_ADMIN)";
            GTEST_SKIP() << "cannot add the LAN interface (needs CAP_NET_ADMIN)";
        }
        CoworkRemoteEndToEndTest::SetUp();
    }
    void TearDown() override {
        CoworkRemoteEndToEndTest::TearDown();
        run(std::string("ip link del ") + kInterface + " 2>/dev/null");
    }
    std::vector<RecentPairing> recentPairings() override {
        auto pairings = CoworkRemoteEndToEndTest::recentPairings();
        pairings.push_back({hostR.id, "Host hostR", 3, invitation->room(), invitationPublicKey(*invitation)});
        return pairings;
    }
    std::size_t events(const std::string& stage) const {
        const auto stages = ConnectionEvents(dir.path()).stages();
        return static_cast<std::size_t>(std::count(stages.begin(), stages.end(), stage));
    }
};

TEST_F(CoworkLANPreferenceTest, APendingLANReservationDoesNotRunOutDuringTheSession) {
    // The list may name the remote computer by its LAN pairing or its room:
    // the receiver knows the room as the stored pairing's verified id.
    LANPairedHost stored;
    stored.id = hostR.id;
    EXPECT_EQ(receiver->verifiedLANAliases(stored), (std::vector<std::string>{room, hostR.id}));
    stored.id = hostA.id;
    EXPECT_TRUE(receiver->verifiedLANAliases(stored).empty());

    auto remoteHost = runRemoteHost(
        "120",
        {"--lan-preference", std::string(kAddress) + ":" + std::to_string(port), "--lan-preference-hold"});
    ASSERT_TRUE(receiver->connectRemoteHost(room));
    ASSERT_TRUE(remoteHost->waitForOutput("lan preference committed; holding the remote session", 1, 60s))
        << remoteHost->output();
    ASSERT_TRUE(logs.waitFor("lan preference committed; the local route is reserved"));

    CoworkComputer kept;
    ASSERT_NO_FATAL_FAILURE(
        keepWithHostAJoining([&] { return remoteHost->output() + relay->output(); }, kept));
    EXPECT_TRUE(kept.lan && kept.remote);

    // The session outlasts the 15-second reservation of the single-computer
    // session: it was dropped at the start, so nothing runs out, nothing
    // falls back and the selection is not marked as one the LAN never takes.
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(events("lan-preference-suppressed-for-intent"), 0u);
    EXPECT_EQ(events("lan-preference-fallback"), 0u);

    // Back to the single computer: its new remote session offers the local
    // route again, and the host commits it again.
    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(true));
    EXPECT_TRUE(remoteHost->waitForOutput("lan preference committed; holding the remote session", 2, 90s))
        << remoteHost->output();
    remoteHost->stop();
    expectNoFailures();
}

#if SLATE_TEST_ACCOUNT_SERVICE
// The session of a signed-in account on a metered relay: the joining remote
// computer's relay session presents the account's grant for its room, as
// the receiver's own remote session does.
class CoworkMeteredEndToEndTest : public CoworkRemoteEndToEndTest {
protected:
    void SetUp() override {
        requirePrograms({"testaccount"});
        if (IsSkipped()) return;
        std::filesystem::create_directories(dir / "account");
        service = std::make_unique<TestAccountService>(dir / "account", certificates,
                                                       TestAccountService::Options{});
        ASSERT_TRUE(service->running());
        account =
            std::make_unique<AccountHarness>(service->url(), certificates.caFile(), dir / "account-store");
        ASSERT_TRUE(account->client->restore());
        ASSERT_TRUE(account->signIn(*service, "meter@example.com"));
        CoworkRemoteEndToEndTest::SetUp();
    }
    std::vector<std::string> relayKnobs() override { return {"--grants", service->grantFile().string()}; }
    void prepare(VideoReceiverServices& services) override {
        CoworkRemoteEndToEndTest::prepare(services);
        services.metering.enabled = true;
        services.metering.meteredHost = "127.0.0.1";
        services.metering.meteredPort = relay->mediaPort();
        services.metering.extraCaFile = certificates.caFile();
        services.metering.account = account->client;
        services.metering.accountQueue = account->main;
    }
    // The rooms whose usage side connection the relay accepted.
    std::set<std::string> meteredRooms() const {
        std::set<std::string> rooms;
        std::ifstream in(relay->transcript());
        for (std::string line; std::getline(in, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == "metering" && event.value("accepted", false))
                rooms.insert(event.value("room", ""));
        }
        return rooms;
    }

    std::unique_ptr<TestAccountService> service;
    std::unique_ptr<AccountHarness> account;
};

TEST_F(CoworkMeteredEndToEndTest, AJoiningRemoteComputerIsMeteredForItsRoom) {
    auto first = runHost(hostA, "40");
    std::vector<CoworkComputer> computers;
    CoworkComputer kept;
    const auto hostsSaid = [&] { return first->output(); };
    ASSERT_NO_FATAL_FAILURE(waitForKept(3, hostsSaid, computers, kept));
    const auto remote = std::find_if(computers.begin(), computers.end(),
                                     [&](const CoworkComputer& c) { return c.remote && !c.lan; });
    ASSERT_NE(remote, computers.end());

    auto second = runRemoteHost("30");
    startCoworkRecording(kept, *remote);
    // The account's queue runs while the session comes up: the side
    // connection asks it for the grant.
    ASSERT_TRUE(account->runUntil([&] {
        std::lock_guard lock(publishedMutex);
        return !published.empty() && published.back().active == room;
    })) << second->output()
        << relay->output();
    EXPECT_TRUE(account->runUntil([&] { return meteredRooms().contains(room); })) << relay->output();
    EXPECT_GE(service->count("POST relay-usage/grants"), 1);

    ASSERT_NO_FATAL_FAILURE(stopCoworkAndWait(false));
    first->stop();
    second->stop();
    expectNoFailures();
}
#endif

}  // namespace
}  // namespace slate::test
