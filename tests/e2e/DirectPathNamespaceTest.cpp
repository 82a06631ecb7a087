// The direct path between the receiver program and the sample host, each in
// a network namespace of its own behind one router (the test's namespace),
// with the test relay on the router reachable from both:
//
//   receiver (10.93.1.2) -- router (10.93.1.1, 10.93.2.1; relay) -- host (10.93.2.2)
//
// The session opens on the direct path: the status and the connection HUD
// name "P2P直连" and the host's pictures arrive. Then the router drops every
// UDP datagram it forwards. The committed direct path goes silent: the
// receiver's watchdog (or, later, the direct peer's unanswered consent
// checks) ends the session, the receiver opens it again after its retry
// delay, the new direct attempt cannot open, the host selects the relay at
// its deadline and the pictures return over it, which the window's last
// content shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/PngImage.h"
#include "e2e/SavedRemoteComputer.h"
#include "e2e/WindowProgramsTest.h"
#include "pairing/RelayCredentials.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform_video/H264Fixtures.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/VideoReceiver.h"
#include "relay/RelayRig.h"
#include "support/HostNamespace.h"
#include "support/InCi.h"
#include "support/NatTestBed.h"
#include "support/ShellCommand.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRouterA = "10.93.1.1";
constexpr const char* kRouterB = "10.93.2.1";

// The two namespaces and the router between them; the router drops the
// UDP it forwards while `blockUdp()` is in force. Everything is removed on
// destruction.
class DirectPathBed {
public:
    DirectPathBed() : receiverSide_("dpr", "10.93.1", 1), hostSide_("dph", "10.93.2", 2) {
        if (!receiverSide_.ok() || !hostSide_.ok()) {
            problem_ = "cannot make the namespaces (needs root)";
            return;
        }
        if (!run("sysctl -qw net.ipv4.ip_forward=1") || !defaultRoute(receiverSide_, kRouterA) ||
            !defaultRoute(hostSide_, kRouterB)) {
            problem_ = "cannot route between the namespaces";
        }
    }
    ~DirectPathBed() {
        if (blocked_) run("nft delete table inet slatedirectns");
    }
    DirectPathBed(const DirectPathBed&) = delete;
    DirectPathBed& operator=(const DirectPathBed&) = delete;

    const std::string& problem() const { return problem_; }
    const HostNamespace& receiverSide() const { return receiverSide_; }
    const HostNamespace& hostSide() const { return hostSide_; }

    // From now on the router forwards no UDP: TCP (the relay) still passes.
    bool blockUdp() {
        blocked_ = run("nft add table inet slatedirectns") &&
                   run("nft add chain inet slatedirectns forward "
                       "'{ type filter hook forward priority 0; policy accept; }'") &&
                   run("nft add rule inet slatedirectns forward meta l4proto udp drop");
        return blocked_;
    }

private:
    static bool defaultRoute(const HostNamespace& side, const std::string& via) {
        std::string command;
        for (const auto& part : side.inside({"ip", "route", "add", "default", "via", via}))
            command += part + " ";
        return run(command);
    }

    HostNamespace receiverSide_;
    HostNamespace hostSide_;
    std::string problem_;
    bool blocked_ = false;
};

std::string shownMd5(const std::string& output) {
    static const std::regex line(R"(frames shown=(\d+) size=(\d+x\d+) md5=(\S+) first-md5=(\S+))");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::string(match[3]) : std::string();
}

std::size_t pngFiles(const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().extension() == ".png";
    return count;
}

bool waitForPngFiles(const std::filesystem::path& folder, std::size_t atLeast, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pngFiles(folder) < atLeast && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    return pngFiles(folder) >= atLeast;
}

class DirectPathNamespaces : public WindowProgramsTest {
protected:
    void SetUp() override {
        if (inCi() && !(isolation().privateNetwork && isolation().realRoot))
            FAIL() << "needs root and a private network namespace: " << isolation().problem;
        requirePrograms({"receiver", "samplehost", "testrelay"});
        if (IsSkipped()) return;
        if (!isolation().realRoot) {
            if (inCi()) FAIL() << "needs root to make the network namespaces";
            GTEST_SKIP() << "needs root to make the network namespaces";
        }
        bed_.emplace();
        if (!bed_->problem().empty()) {
            if (inCi()) FAIL() << bed_->problem();
            GTEST_SKIP() << bed_->problem();
        }
        // The display runs in the receiver's namespace: there the receiver
        // reaches it by its abstract socket, which no other suite's server
        // can stand in for (the socket files in /tmp are shared by all).
        std::thread([&] {
            if (enterNetworkNamespace(bed_->receiverSide().name()))
                display_ = std::make_unique<XvfbDisplay>();
        }).join();
        if (!display_ || !display_->ok()) {
            const std::string why = display_ ? display_->problem() : "cannot enter the receiver's namespace";
            if (inCi()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());
        // The relay listens on the router; its certificate names the address
        // the invitation gives.
        certificates_.issue("router", std::string("subjectAltName=IP:") + kRouterA);
        relay_.emplace(certificates_, std::vector<std::string>{"--bind", kRouterA}, "router");
        invitation_ = relay_->invitation(kRouterA);
        std::ofstream(dir / "invitation.txt") << invitation_->encodedCode() << "\n";
        std::ofstream(dir / "info.json") << nlohmann::json{{"P2PSignalingPort", relay_->signalPort()}}.dump();
        saveComputer();
    }

    void saveComputer() {
        room_ = saveRemoteComputer(data, *invitation_,
                                   {"showConnectionInformationHUD", "startupRegistrationGuideCompleted.v1"});
        ASSERT_FALSE(room_.empty());
    }

    static std::string program(const std::string& name) {
        return std::string(SLATE_BINARY_DIR) + "/bin/" + name;
    }

    std::optional<DirectPathBed> bed_;
    TestCertificates certificates_;
    std::optional<TestRelay> relay_;
    std::optional<RelayInvitation> invitation_;
    std::string room_;
};

TEST_F(DirectPathNamespaces, PicturesArriveDirectlyAndReturnOverTheRelayWhenTheRouterDropsUdp) {
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    const auto frames = dir / "frames";
    const auto shot = dir / "shot.png";
    ProgramRun receiver(
        bed_->receiverSide().inside({program("receiver"), "--window", "--data-dir", data.string(), "--port",
                                     std::to_string(port), "--info", (dir / "info.json").string(),
                                     "--relay-ca", certificates_.caFile().string(), "--select", room_,
                                     "--print-hud", "--screenshot", shot.string(), "--dump-frames",
                                     frames.string(), "--dump-every", "5"}),
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    // The host keeps opening the session again for as long as the test runs.
    ProgramRun host(bed_->hostSide().inside({program("samplehost"), "--state", hostState.string(),
                                             "--remote-invitation", (dir / "invitation.txt").string(),
                                             "--relay-ca", certificates_.caFile().string(), "--signal-port",
                                             std::to_string(relay_->signalPort()), "--seconds", "240",
                                             "--video", stream.string(), "--fps", "10"}));

    // On the direct path: the status, the HUD's route and the pictures.
    ASSERT_TRUE(receiver.waitForOutput("status: P2P直连 · 已加密，正在确认电脑…", 1, 60s))
        << receiver.output() << host.output() << relay_->output();
    ASSERT_TRUE(receiver.waitForOutput("video: first frame shown", 1, 40s))
        << receiver.output() << host.output();
    ASSERT_TRUE(receiver.waitForOutput("hud: P2P直连 · ", 1, 30s)) << receiver.output();
    ASSERT_TRUE(waitForPngFiles(frames, 3, 30s)) << receiver.output();
    EXPECT_EQ(receiver.occurrences("hud: 中继 · "), 0u) << receiver.output();

    // The router drops the direct path's datagrams.
    ASSERT_TRUE(bed_->blockUdp());
    EXPECT_TRUE(receiver.waitForOutput("status: 连接中断，正在重连；可在电脑列表选择其他电脑", 1, 120s))
        << receiver.output() << host.output();
    // Opened again, the direct attempt cannot open: the relay carries it.
    EXPECT_TRUE(receiver.waitForOutput("status: 中继连接 · 已加密，正在确认电脑…", 1, 120s))
        << receiver.output() << host.output() << relay_->output();
    const std::size_t before = pngFiles(frames);
    EXPECT_TRUE(receiver.waitForOutput("hud: 中继 · ", 1, 60s)) << receiver.output();
    EXPECT_TRUE(waitForPngFiles(frames, before + 3, 60s)) << receiver.output() << host.output();
    EXPECT_GE(receiver.occurrences("connected: yes"), 2u) << receiver.output();

    ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    host.stop();

    // The window's last content is the host's picture: ffmpeg's decode of
    // the picture shown last, stretched over the window, matches it block by
    // block where neither the HUD nor the action bar covers it.
    const H264Fixture& fixture = h264Fixture(kFixture720);
    const std::string md5 = shownMd5(receiver.output());
    const auto found = std::find(fixture.frameMd5.begin(), fixture.frameMd5.end(), md5);
    ASSERT_NE(found, fixture.frameMd5.end()) << receiver.output();
    const RgbImage shown = readPng(shot);
    ASSERT_GT(shown.width, 0) << receiver.output();
    const auto reference = dir / "reference.png";
    const std::string ffmpeg = "ffmpeg -loglevel error -y -i \"" + stream.string() +
                               "\" -vf \"select=eq(n\\," + std::to_string(found - fixture.frameMd5.begin()) +
                               "),scale=" + std::to_string(shown.width) + ":" + std::to_string(shown.height) +
                               "\" -frames:v 1 -pix_fmt rgb24 \"" + reference.string() + "\"";
    ASSERT_EQ(std::system(ffmpeg.c_str()), 0) << ffmpeg;
    const RgbImage expected = readPng(reference);
    ASSERT_EQ(expected.width, shown.width);
    ASSERT_EQ(expected.height, shown.height);
    constexpr int kBlock = 32;
    int blocks = 0;
    int matching = 0;
    for (int y = 0; y + kBlock <= shown.height; y += kBlock) {
        for (int x = 0; x + kBlock <= shown.width; x += kBlock) {
            double worst = 0;
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst, std::abs(shown.mean(x, y, kBlock, kBlock, c) -
                                                 expected.mean(x, y, kBlock, kBlock, c)));
            }
            ++blocks;
            matching += worst < 12.0;
        }
    }
    // The overlays cover well under a third of the window.
    EXPECT_GT(matching, blocks * 2 / 3) << matching << " of " << blocks;
}

}  // namespace
}  // namespace slate::test
