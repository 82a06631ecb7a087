// The receiver's side of the connection HUD, in-process on virtual time
// with real sockets: the caption of a connected host with the rates of the
// video it received, nothing without a connection, and no answer at all
// when the picture's generation changed while the caption was on its way.

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "platform_video/H264Fixtures.h"
#include "receiver/ReceiverTestRig.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;
using Answer = std::optional<std::optional<std::string>>;  // none: no answer came

// An answer without a caption.
const Answer kNoCaption{std::in_place, std::nullopt};

class ReceiverConnectionHUD : public ::testing::Test {
public:
    void SetUp() override { SLATE_REQUIRE_ISOLATION(); }

    void connect() {
        rig.start();
        host = rig.newHost();
        rig.pair(host);
        link = std::make_unique<HostSocket>(rig.port);
        ASSERT_TRUE(link->connected());
        ASSERT_TRUE(handshake(*link, host).proofVerified);
        ASSERT_TRUE(link->readMessage("hello"));
        // The host's welcome confirms the session: the route is known from then on.
        ASSERT_TRUE(link->send({{"type", "welcome"}}));
        ASSERT_TRUE(rig.screen->waitForConnected(true));
        settle();
    }

    void settle() {
        rig.settle();
        rig.settle();
    }

    // Moves virtual time on, letting each timer due on the way run.
    void advance(double seconds) {
        const double target = rig.clock->uptime() + seconds;
        settle();
        while (auto next = rig.clock->nextDeadline()) {
            if (*next > target) break;
            rig.clock->advance(*next - rig.clock->uptime());
            settle();
        }
        rig.clock->advance(target - rig.clock->uptime());
        settle();
    }

    // The receiver's answer; none when it did not answer within a second.
    Answer read() {
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = answer->get_future();
        rig.receiver->readConnectionHUD(
            [answer](std::optional<std::string> caption) { answer->set_value(std::move(caption)); });
        settle();
        if (future.wait_for(1s) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    ReceiverRig rig;
    HostIdentity host;
    std::unique_ptr<HostSocket> link;
};

TEST_F(ReceiverConnectionHUD, TheCaptionCarriesTheRouteTheReceivedRateAndTheConnectedTime) {
    rig.start();
    rig.receiver->setConnectionHUDEnabled(true);
    // Nothing is connected: no caption, but an answer.
    EXPECT_EQ(read(), kNoCaption);

    connect();
    // A loopback host is the cable route; the first 3 s only sample.
    EXPECT_EQ(read(), std::optional<std::string>("USB · 采样中 · 已连接 00:00"));

    // The first 45 access units of the stream arrive 1 s into the window;
    // their bytes count from their first start code, which is their start.
    const H264Fixture& fixture = h264Fixture(kFixture720);
    ASSERT_GE(fixture.accessUnits.size(), 45u);
    advance(1);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < 45; ++i) {
        const Bytes& unit = fixture.accessUnits[i];
        bytes += unit.size();
        ASSERT_TRUE(link->write(frameBytes(std::uint32_t(unit.size()), unit)));
    }
    // The receiver handles the link in order: once it answers a ping sent
    // after them, every unit was counted, all at the same moment.
    ASSERT_TRUE(link->send({{"type", "ping"}, {"t", 1}}));
    ASSERT_TRUE(link->readMessage("pong"));
    settle();
    advance(2);
    const auto caption = read();
    ASSERT_TRUE(caption && *caption);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", double(bytes) * 8 / 3'000'000);
    EXPECT_TRUE((*caption)->starts_with("USB · " + std::string(rate) + " Mbps · ")) << **caption;
    EXPECT_TRUE((*caption)->ends_with(" 送显 FPS · 已连接 00:03")) << **caption;

    // 3 s after they came, those bytes left the window.
    advance(2);
    const auto later = read();
    ASSERT_TRUE(later && *later);
    EXPECT_TRUE((*later)->starts_with("USB · 0.00 Mbps · ")) << **later;
    EXPECT_TRUE((*later)->ends_with(" 送显 FPS · 已连接 00:05")) << **later;

    // Switched off: no rates are kept, the caption samples again.
    rig.receiver->setConnectionHUDEnabled(false);
    EXPECT_EQ(read(), std::optional<std::string>("USB · 采样中 · 已连接 00:05"));
}

TEST_F(ReceiverConnectionHUD, ACaptionThatStraddlesANewPictureGenerationIsNotDelivered) {
    connect();
    rig.receiver->setConnectionHUDEnabled(true);
    ASSERT_TRUE(read());

    // The caption is built on the receiver queue while the main queue is
    // held; the link ends (a new picture generation) before it is handed on.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    rig.main->async([held] { held.wait(); });
    bool answered = false;
    rig.receiver->readConnectionHUD([&answered](std::optional<std::string>) { answered = true; });
    static_cast<ThreadQueue&>(rig.receiver->queue()).sync([] {});
    link.reset();
    const bool released = rig.logs.waitFor("receiver lan link released");
    static_cast<ThreadQueue&>(rig.receiver->queue()).sync([] {});
    release.set_value();
    ASSERT_TRUE(released);
    settle();
    EXPECT_FALSE(answered);
    // A later request is answered again (with nothing to show).
    EXPECT_EQ(read(), kNoCaption);
}

}  // namespace
}  // namespace slate::test
