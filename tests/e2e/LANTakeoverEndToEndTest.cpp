// A saved computer that is also a used LAN pairing, selected away from home:
// its pictures arrive through the test relay. When the same sample host can
// reach the receiver on the local network (a private address on an Ethernet
// interface of the test's own namespace), it answers the receiver's LAN
// preference offer with a route probe, commits the route, ends the relay
// session and dials again; the receiver takes the session over on the LAN
// and the pictures keep coming. A probe from a loopback address is refused
// and the relay session goes on; a committed route that the host never
// takes runs out after 15 seconds and the offer is withdrawn.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/DumpedPictures.h"
#include "e2e/ProgramsTest.h"
#include "e2e/WindowCapture.h"
#include "e2e/XvfbDisplay.h"
#include "pairing/RelayCredentials.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"
#include "platform_video/H264Fixtures.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/LANPairingQR.h"
#include "receiver/LANPairingStore.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/VideoReceiver.h"
#include "relay/RelayRig.h"
#include "support/InCi.h"
#include "support/ShellCommand.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

// The receiver's "local network": an Ethernet-type interface (one end of a
// veth pair, both ends in the test's private namespace, so it is up and
// running) holding a private address; a host dialing that address reaches
// the receiver over a path that counts as the LAN.
constexpr const char* kLANInterface = "slatelan0";
constexpr const char* kLANPeer = "slatelan1";
constexpr const char* kLANAddress = "10.88.0.1";

class LANTakeoverEndToEnd : public ProgramsTest {
protected:
    void SetUp() override {
        requirePrograms({"receiver", "samplehost", "testrelay"});
        if (IsSkipped()) return;
        run(std::string("ip link del ") + kLANInterface + " 2>/dev/null");
        if (!run(std::string("ip link add ") + kLANInterface + " type veth peer name " + kLANPeer) ||
            !run(std::string("ip link set ") + kLANInterface + " up") ||
            !run(std::string("ip link set ") + kLANPeer + " up")) {
            if (inCi()) FAIL() << "cannot add the LAN interface (needs CAP_NET_ADMIN)";
            GTEST_SKIP() << "cannot add the LAN interface (needs CAP_NET_ADMIN)";
        }
        ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());
        relay.emplace(certificates);
        invitation = relay->invitation();
        std::ofstream(dir / "invitation.txt") << invitation->encodedCode() << "\n";
        std::ofstream(dir / "info.json") << nlohmann::json{{"P2PSignalingPort", relay->signalPort()}}.dump();
        pairBothWays();
    }

    // The system the sample host reports, kept in its LAN pairing.
    virtual std::string hostOS() const { return "macos"; }
    // Whether the LAN pairing had a session already (else only scanned).
    virtual bool usedPairing() const { return true; }

    // The host becomes able to reach the receiver on the local network: the
    // receiver's side of the LAN gets its address.
    void joinLAN() {
        ASSERT_TRUE(run(std::string("ip addr add ") + kLANAddress + "/24 dev " + kLANInterface));
    }

    void TearDown() override { run(std::string("ip link del ") + kLANInterface + " 2>/dev/null"); }

    // The state a receiver reaches after a LAN session with the host that
    // proved its remote identity, and the saved computer of its invitation:
    // the permission, the saved computer with its pinned key, and the used
    // LAN pairing bound to that computer.
    void pairBothWays() {
        const std::string code = pairingCode({"--os", hostOS()});
        const Paths paths = Paths::fromOptions(data);
        UserDefaults defaults(paths.userDefaultsFile());
        ASSERT_TRUE(defaults.set(VideoReceiver::kOwnerRemotePreviewKey, true));
        auto secrets = std::make_shared<SecretStore>(paths.secrets());
        auto credentials = std::make_shared<RelayCredentials>(secrets, Clock::system());
        RemoteHostProfiles profiles(defaults, relayCredentialFunctions(credentials), [] { return 1.7e9; });
        auto added = profiles.add(invitation->encodedCode(), "Studio Mac", true);
        ASSERT_TRUE(added);
        room = added->id;
        // The host proved this identity in an earlier session: the key its
        // invitation derives is pinned.
        const auto pin = invitationPublicKey(*invitation);
        ASSERT_TRUE(pin);
        ASSERT_TRUE(profiles.enrollLAN(room, "Studio Mac", "macos", *pin, true));

        const auto clock = Clock::system();
        const std::int64_t now = clock->wallMs();
        auto parsed = LANPairingQR::parse(code, now);
        ASSERT_TRUE(parsed);
        lanHost = parsed->host;
        const crypto::SecretBytes key(parsed->key.view());
        LANPairingStore store(secrets, clock);
        ASSERT_TRUE(store.enroll(*parsed, true, now));
        if (usedPairing()) {
            ASSERT_TRUE(store.success(lanHost, key.view(), now));
        }
        ASSERT_TRUE(store.bindRemote(lanHost, key.view(), room, *pin));
    }

    std::unique_ptr<ProgramRun> startReceiver() {
        return std::make_unique<ProgramRun>(std::vector<std::string>{
            "receiver", "--data-dir", data.string(), "--port", std::to_string(port), "--headless", "--info",
            (dir / "info.json").string(), "--relay-ca", certificates.caFile().string(), "--select", lanHost,
            "--dump-frames", frames.string(), "--dump-every", "1"});
    }

    std::unique_ptr<ProgramRun> startHost(double seconds, const std::string& lanAddress,
                                          std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "samplehost", "--state", hostState.string(), "--remote-invitation",
            (dir / "invitation.txt").string(),
            // On loopback the direct path would win; the session starts on the relay.
            "--relay-only", "--relay-ca", certificates.caFile().string(), "--signal-port",
            std::to_string(relay->signalPort()), "--lan-preference", lanAddress + ":" + std::to_string(port),
            "--seconds", std::to_string(seconds), "--video",
            (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string(), "--fps", "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(args);
    }

    // How often the receiver recorded the connection event `stage`.
    std::size_t events(const std::string& stage) const {
        std::ifstream in(Paths::fromOptions(data).documents() / "connection-events.jsonl");
        std::size_t count = 0;
        std::string line;
        while (std::getline(in, line)) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("stage", "") == stage) ++count;
        }
        return count;
    }

    bool waitForEvent(const std::string& stage, std::chrono::seconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (events(stage) > 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return events(stage) > 0;
    }

    // Whether the test relay closed its connection `who` ("media/ipad", …).
    bool relayClosed(const std::string& who, std::chrono::seconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::ifstream in(relay->transcript());
            std::string line;
            while (std::getline(in, line)) {
                const auto entry = nlohmann::json::parse(line, nullptr, false);
                if (entry.is_object() && entry.value("event", "") == "close" && entry.value("who", "") == who)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(100ms);
        }
    }

    std::string allEvents() const {
        std::ifstream in(Paths::fromOptions(data).documents() / "connection-events.jsonl");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestCertificates certificates;
    std::optional<TestRelay> relay;
    std::optional<RelayInvitation> invitation;
    std::string room;
    std::string lanHost;
};

TEST_F(LANTakeoverEndToEnd, TheReceiverTakesTheRelaySessionOverOnTheLAN) {
    auto receiver = startReceiver();
    auto host = startHost(40, kLANAddress);
    // First through the relay, while the host cannot reach the receiver on
    // the LAN: the offer waits.
    ASSERT_TRUE(receiver->waitForOutput("route: 中继", 1, 40s)) << receiver->output() << host->output();
    ASSERT_TRUE(waitForPictures(5, 20s)) << receiver->output() << host->output();
    ASSERT_TRUE(host->waitForOutput("the receiver is not reachable on the LAN yet", 1, 20s))
        << host->output();
    EXPECT_EQ(events("lan-preference-committed"), 0u) << allEvents();

    // The host joins the receiver's network: it probes, commits and moves.
    joinLAN();
    EXPECT_TRUE(host->waitForOutput("lan preference committed; moving to the LAN", 1, 30s))
        << host->output() << receiver->output();
    EXPECT_TRUE(host->waitForOutput("lan link up after the hand-over", 1, 20s)) << host->output();
    EXPECT_TRUE(receiver->waitForOutput("route: 局域网直连", 1, 20s)) << receiver->output() << host->output();
    const std::size_t onLAN = pictures();
    EXPECT_TRUE(waitForPictures(onLAN + 5, 20s)) << receiver->output() << host->output();

    EXPECT_EQ(events("lan-preference-committed"), 1u) << allEvents();
    EXPECT_GE(events("lan-preference-lan-admitted"), 1u) << allEvents();
    EXPECT_EQ(events("lan-preference-rejected"), 0u) << allEvents();
    // The relay session ended with the hand-over and nothing reopened it.
    EXPECT_TRUE(relayClosed("media/ipad", 20s)) << relay->output();
    EXPECT_TRUE(relayClosed("media/mac", 20s)) << relay->output();
    EXPECT_EQ(host->occurrences("remote session ended; opening it again"), 0u) << host->output();
    EXPECT_EQ(receiver->occurrences("route: 中继"), 1u) << receiver->output();
    EXPECT_EQ(events("remote-retry"), 0u) << allEvents();

    EXPECT_EQ(host->wait(), 0) << host->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

TEST_F(LANTakeoverEndToEnd, AProbeFromALoopbackAddressIsRefusedAndTheRelaySessionGoesOn) {
    auto receiver = startReceiver();
    auto host = startHost(20, "127.0.0.1");
    ASSERT_TRUE(receiver->waitForOutput("route: 中继", 1, 40s)) << receiver->output() << host->output();
    EXPECT_TRUE(host->waitForOutput("lan preference probe refused", 1, 30s)) << host->output();
    EXPECT_TRUE(waitForEvent("lan-preference-rejected", 10s)) << allEvents();
    const std::size_t after = pictures();
    EXPECT_TRUE(waitForPictures(after + 5, 20s)) << receiver->output() << host->output();
    EXPECT_EQ(receiver->occurrences("route: 局域网直连"), 0u) << receiver->output();
    EXPECT_EQ(events("lan-preference-committed"), 0u) << allEvents();
    EXPECT_EQ(host->wait(), 0) << host->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

TEST_F(LANTakeoverEndToEnd, ACommittedRouteTheHostNeverTakesRunsOutAndTheOfferIsWithdrawn) {
    auto receiver = startReceiver();
    joinLAN();
    auto host =
        startHost(40, kLANAddress, {"--lan-preference-hold", "--report", (dir / "report.json").string()});
    ASSERT_TRUE(receiver->waitForOutput("route: 中继", 1, 40s)) << receiver->output() << host->output();
    ASSERT_TRUE(host->waitForOutput("lan preference committed; holding the remote session", 1, 30s))
        << host->output();
    // Fifteen seconds later the reservation runs out.
    EXPECT_TRUE(waitForEvent("lan-preference-suppressed-for-intent", 40s)) << allEvents();
    EXPECT_EQ(events("lan-preference-fallback"), 0u) << allEvents();
    // Pictures go on through the relay.
    const std::size_t after = pictures();
    EXPECT_TRUE(waitForPictures(after + 5, 20s)) << receiver->output() << host->output();
    EXPECT_EQ(receiver->occurrences("route: 局域网直连"), 0u) << receiver->output();

    // The diagnostic shows the preference suppressed for this selection and
    // no nonce offered any more.
    std::this_thread::sleep_for(2500ms);  // a watchdog round writes it
    std::ifstream diagnostic(Paths::fromOptions(data).documents() / "connection-diagnostic.json");
    const auto written = nlohmann::json::parse(diagnostic, nullptr, false);
    ASSERT_TRUE(written.is_object()) << receiver->output();
    const auto& preference = written["lanPreference"];
    EXPECT_EQ(preference.value("suppressedForIntent", false), true) << written.dump(2);
    EXPECT_EQ(preference.value("eligible", true), false) << written.dump(2);
    EXPECT_EQ(preference.value("noncePrepared", true), false) << written.dump(2);
    EXPECT_EQ(preference.value("handoffReserved", true), false) << written.dump(2);
    EXPECT_EQ(preference.value("remoteBindingMatches", false), true) << written.dump(2);
    host->stop();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

    // What the host heard: the offer's nonce, the same in every "hello"
    // that carried it (with the identifier in lower case), then a "hello"
    // without it (the identifier as stored).
    std::ifstream in(dir / "report.json");
    const auto report = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(report.is_object()) << host->output();
    std::vector<nlohmann::json> hellos;
    for (const auto& message : report["control"]) {
        if (message.value("type", "") == "hello") hellos.push_back(message);
    }
    ASSERT_GE(hellos.size(), 2u) << report.dump(2);
    std::optional<std::string> nonce;
    for (const auto& hello : hellos) {
        if (!hello.contains("lanPreferenceNonce")) continue;
        EXPECT_EQ(hello.value("lanPreferenceV", 0), 1) << hello.dump();
        if (!nonce) nonce = hello["lanPreferenceNonce"].get<std::string>();
        EXPECT_EQ(hello["lanPreferenceNonce"], *nonce) << hello.dump();
        const std::string id = hello.value("id", "");
        EXPECT_EQ(id, uuid::lower(id)) << hello.dump();
    }
    EXPECT_TRUE(nonce) << report.dump(2);
    EXPECT_FALSE(hellos.back().contains("lanPreferenceNonce")) << hellos.back().dump();
    const std::string id = hellos.back().value("id", "");
    EXPECT_NE(id, uuid::lower(id)) << hellos.back().dump();
}

TEST_F(LANTakeoverEndToEnd, WithoutTheLANConnectionTheReceiverWaitsOutTheReservationThenGoesRemoteAgain) {
    joinLAN();
    auto receiver = startReceiver();
    auto host = startHost(60, kLANAddress, {"--lan-preference-no-redial"});
    ASSERT_TRUE(receiver->waitForOutput("route: 中继", 1, 40s)) << receiver->output() << host->output();
    ASSERT_TRUE(host->waitForOutput("lan preference committed; not dialing the LAN", 1, 30s))
        << host->output();
    // The relay session ended for the LAN: the receiver waits for it and
    // starts nothing remote meanwhile.
    EXPECT_TRUE(receiver->waitForOutput("status: 已验证局域网，正在连接原电脑…", 1, 20s))
        << receiver->output();
    EXPECT_TRUE(waitForEvent("lan-preference-fallback", 40s)) << allEvents();
    EXPECT_EQ(events("lan-preference-awaiting-lan"), 1u) << allEvents();
    EXPECT_EQ(events("lan-preference-suppressed-for-intent"), 1u) << allEvents();
    EXPECT_EQ(events("remote-retry"), 0u) << allEvents();
    // Then the managed start runs again and the pictures come back through
    // the relay, with no second offer for this selection.
    EXPECT_TRUE(receiver->waitForOutput("route: 中继", 2, 40s)) << receiver->output() << host->output();
    const std::size_t after = pictures();
    EXPECT_TRUE(waitForPictures(after + 5, 20s)) << receiver->output() << host->output();
    EXPECT_EQ(events("lan-preference-committed"), 1u) << allEvents();
    EXPECT_EQ(host->occurrences("lan preference offered"), 1u) << host->output();
    host->stop();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

// The same hand-over in the receiver's window, on a virtual X display of the
// test's own: the saved computer picked in the computers list shows the
// host's pictures through the relay with the relay route in the connection
// HUD; once the host reaches the receiver on the LAN the HUD names the LAN
// route and the pictures go on.
class LANTakeoverWindow : public LANTakeoverEndToEnd {
protected:
    void SetUp() override {
        if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        if (!findProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
        LANTakeoverEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        display_ = std::make_unique<XvfbDisplay>();
        if (!display_->ok()) {
            if (inCi()) FAIL() << display_->problem();
            GTEST_SKIP() << display_->problem();
        }
        UserDefaults defaults(Paths::fromOptions(data).userDefaultsFile());
        ASSERT_TRUE(defaults.set("showConnectionInformationHUD", true));
        ASSERT_TRUE(defaults.set("startupRegistrationGuideCompleted.v1", true));
    }

    std::unique_ptr<ProgramRun> startWindowReceiver() {
        return std::make_unique<ProgramRun>(
            std::vector<std::string>{"receiver", "--window", "--mouse-as-finger", "--data-dir", data.string(),
                                     "--port", std::to_string(port), "--info", (dir / "info.json").string(),
                                     "--relay-ca", certificates.caFile().string(), "--print-hud",
                                     "--dump-frames", frames.string(), "--dump-every", "1"},
            std::vector<std::string>{"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11",
                                     // Leaks inside the X, GL and font libraries are not the program's.
                                     "ASAN_OPTIONS=detect_leaks=0"});
    }

    bool click(int x, int y) const {
        const std::string command =
            "DISPLAY=" + display_->name() +
            " xdotool search --sync --name 'Slate Receiver' mousemove --sync --window %1 " +
            std::to_string(x) + " " + std::to_string(y) + " click 1";
        return std::system(command.c_str()) == 0;
    }

    // The window now, kept beside the test's files under `name` (and copied
    // to $SLATE_KEEP_SHOT_DIR when set).
    RgbImage capture(const std::string& name) {
        const auto png = dir / (name + ".png");
        const auto taken = captureReceiverWindow(*display_, png);
        EXPECT_GT(taken.image.width, 0) << taken.problem;
        if (const char* keep = std::getenv("SLATE_KEEP_SHOT_DIR"); keep && taken.image.width > 0)
            std::filesystem::copy_file(png, std::filesystem::path(keep) / (name + ".png"),
                                       std::filesystem::copy_options::overwrite_existing);
        return taken.image;
    }

    // The sample stream's colour bars (red, green, yellow from the left)
    // fill the window; their upper parts are clear of the HUD, the action
    // bar and the moving marks.
    static void expectTestPattern(const RgbImage& image, const std::string& when) {
        ASSERT_EQ(image.width, 1024) << when;
        ASSERT_EQ(image.height, 768) << when;
        struct Bar {
            int x;
            bool red, green, blue;
        };
        for (const Bar bar :
             {Bar{30, true, false, false}, Bar{200, false, true, false}, Bar{370, true, true, false}}) {
            const auto c = meanColour(image, bar.x, 60, 110, 140);
            EXPECT_EQ(c.red > 160, bar.red) << when << " bar at " << bar.x << ": " << c.red;
            EXPECT_EQ(c.green > 160, bar.green) << when << " bar at " << bar.x << ": " << c.green;
            EXPECT_EQ(c.blue > 160, bar.blue) << when << " bar at " << bar.x << ": " << c.blue;
        }
    }

    // The first and last row of the first card-coloured block at the
    // list's left margin, under the navigation bar.
    static std::optional<std::pair<int, int>> cardRows(const RgbImage& image) {
        const int x = 24;
        for (int y = 50; y < image.height; ++y) {
            if (!isCard(image, x, y)) continue;
            int end = y;
            while (end + 1 < image.height && isCard(image, x, end + 1)) ++end;
            if (end - y >= 80) return std::pair{y, end};
            y = end;
        }
        return std::nullopt;
    }
    static bool isCard(const RgbImage& image, int x, int y) {
        const int l = image.luminance(x, y);
        return l >= 25 && l <= 40;
    }

    std::unique_ptr<XvfbDisplay> display_;
};

TEST_F(LANTakeoverWindow, TheHUDTurnsFromTheRelayToTheLANAndThePicturesGoOn) {
    auto receiver = startWindowReceiver();
    ASSERT_TRUE(receiver->waitForOutput("window: first frame presented", 1, 40s)) << receiver->output();
    // The program opens on the computers list: the saved computer's card
    // (lighter than the list) is the one to pick.
    const RgbImage list = capture("list");
    ASSERT_GT(list.width, 0);
    const auto card = cardRows(list);
    ASSERT_TRUE(card) << "no card in the computers list";
    ASSERT_TRUE(click(list.width / 3, (card->first + card->second) / 2));

    // Through the relay while the host cannot reach the receiver on the LAN.
    auto host = startHost(60, kLANAddress);
    ASSERT_TRUE(receiver->waitForOutput("status: 中继连接 · 已加密", 1, 40s))
        << receiver->output() << host->output();
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown", 1, 40s)) << receiver->output();
    // The list stays over the picture until it is closed ("关闭" in the
    // navigation bar's left corner).
    ASSERT_TRUE(click(36, 21));
    ASSERT_TRUE(receiver->waitForOutput("hud: 中继 · ", 1, 30s)) << receiver->output();
    ASSERT_TRUE(host->waitForOutput("the receiver is not reachable on the LAN yet", 1, 20s))
        << host->output();
    ASSERT_TRUE(waitForPictures(pictures() + 5, 20s)) << receiver->output();
    const RgbImage onRelay = capture("relay");
    ASSERT_GT(onRelay.width, 0);
    expectTestPattern(onRelay, "through the relay");

    // The host joins the receiver's network: the HUD names the LAN route
    // before the 15-second reservation runs out, and the pictures go on.
    joinLAN();
    EXPECT_TRUE(host->waitForOutput("lan preference committed; moving to the LAN", 1, 30s)) << host->output();
    ASSERT_TRUE(receiver->waitForOutput("hud: 局域网直连 · ", 1, 30s))
        << receiver->output() << host->output() << allEvents();
    const std::size_t onLAN = pictures();
    EXPECT_TRUE(waitForPictures(onLAN + 5, 20s)) << receiver->output() << host->output();
    const RgbImage first = capture("lan");
    ASSERT_GT(first.width, 0);
    expectTestPattern(first, "on the LAN");
    // The pattern moves: a later look at the window differs.
    EXPECT_TRUE(waitForPictures(pictures() + 5, 20s)) << receiver->output();
    const RgbImage later = capture("lan-later");
    ASSERT_EQ(later.pixels.size(), first.pixels.size());
    EXPECT_NE(later.pixels, first.pixels);

    EXPECT_EQ(events("lan-preference-committed"), 1u) << allEvents();
    EXPECT_GE(events("lan-preference-lan-admitted"), 1u) << allEvents();
    EXPECT_EQ(events("lan-preference-fallback"), 0u) << allEvents();
    EXPECT_EQ(events("lan-preference-suppressed-for-intent"), 0u) << allEvents();
    host->stop();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

// A LAN pairing that was scanned but never used offers no preference: a
// route probe can never be a pairing's first use.
class LANTakeoverNeverUsedPairing : public LANTakeoverEndToEnd {
protected:
    bool usedPairing() const override { return false; }
};

TEST_F(LANTakeoverNeverUsedPairing, NoPreferenceIsOffered) {
    joinLAN();
    auto receiver = startReceiver();
    auto host = startHost(30, kLANAddress, {"--report", (dir / "report.json").string()});
    ASSERT_TRUE(receiver->waitForOutput("route: 中继", 1, 40s)) << receiver->output() << host->output();
    EXPECT_TRUE(waitForPictures(5, 20s)) << receiver->output() << host->output();
    std::this_thread::sleep_for(2500ms);  // a watchdog round writes the diagnostic
    std::ifstream diagnostic(Paths::fromOptions(data).documents() / "connection-diagnostic.json");
    const auto written = nlohmann::json::parse(diagnostic, nullptr, false);
    ASSERT_TRUE(written.is_object()) << receiver->output();
    const auto& preference = written["lanPreference"];
    EXPECT_EQ(preference.value("eligible", true), false) << written.dump(2);
    EXPECT_EQ(preference.value("remoteConfirmed", false), true) << written.dump(2);
    EXPECT_EQ(preference.value("selectedCredentialAvailable", false), true) << written.dump(2);
    EXPECT_EQ(preference.value("credentialHasSuccessfulUse", true), false) << written.dump(2);
    EXPECT_EQ(preference.value("noncePrepared", true), false) << written.dump(2);
    host->stop();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    EXPECT_EQ(host->occurrences("lan preference offered"), 0u) << host->output();
    std::ifstream in(dir / "report.json");
    const auto report = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(report.is_object()) << host->output();
    std::size_t hellos = 0;
    for (const auto& message : report["control"]) {
        if (message.value("type", "") != "hello") continue;
        ++hellos;
        EXPECT_FALSE(message.contains("lanPreferenceNonce")) << message.dump();
    }
    EXPECT_GE(hellos, 1u) << report.dump(2);
}

// A host used on this network before dials in with an ordinary LAN
// handshake while the remote attempt of the same selection is still dialing
// (nobody answers in the relay's room): a Windows host is admitted in its
// place, a macOS host is not.
class LANWhileRemoteDials : public LANTakeoverEndToEnd, public ::testing::WithParamInterface<std::string> {
protected:
    std::string hostOS() const override { return GetParam(); }
};

TEST_P(LANWhileRemoteDials, OnlyAWindowsHostReplacesTheDialingRemoteAttempt) {
    joinLAN();
    auto receiver = startReceiver();
    // The head start is over and the remote attempt dials.
    ASSERT_TRUE(receiver->waitForOutput("status: 正在连接“Studio Mac”…", 1, 30s)) << receiver->output();
    // A host that is admitted streams until the test has seen its pictures
    // (a busy machine may take long over the first ones), then is stopped.
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     std::string(kLANAddress) + ":" + std::to_string(port), "--seconds", "60", "--video",
                     (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string(), "--fps", "10"});
    if (GetParam() == "windows") {
        EXPECT_TRUE(receiver->waitForOutput("route: 局域网直连", 1, 20s))
            << receiver->output() << host.output();
        EXPECT_TRUE(waitForPictures(5, 20s)) << receiver->output() << host.output();
        EXPECT_EQ(host.stop(SIGINT), 0) << host.output();
        EXPECT_EQ(events("lan-admitted-before-remote-confirmation"), 1u) << allEvents();
        EXPECT_EQ(events("lan-preference-lan-admitted"), 1u) << allEvents();
    } else {
        // Refused as it connects: the handshake never gets an answer.
        EXPECT_NE(host.wait(), 0) << host.output();
        EXPECT_EQ(receiver->occurrences("route: 局域网直连"), 0u) << receiver->output();
        EXPECT_EQ(events("lan-preference-lan-admitted"), 0u) << allEvents();
        EXPECT_EQ(pictures(), 0u);
    }
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

INSTANTIATE_TEST_SUITE_P(HostSystems, LANWhileRemoteDials, ::testing::Values("windows", "macos"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace slate::test
