// The screen's side tools: which entries the tools menu offers for a host's
// capabilities, the tablet camera preview from the menu to the receiver
// (one frame at a time, each completed once, a refused start undone), the
// host's side states and notices, and the computer camera window.

#include <gtest/gtest.h>

#include "screen/IconMenuController.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

using Json = nlohmann::json;

// The notice the screen must show only once the receiver has accepted a preview start.
constexpr const char* kPreviewOn = "iPad 摄像头预览已开启（开发中），尚不能直接用于微信。";

// Each test starts from a shown screen whose receiver is not connected. Helpers drive the fake
// receiver's callbacks and then settle the rig, so each check sees the screen after the queued
// work has run.
class SideTools : public ::testing::Test {
protected:
    void SetUp() override { rig.show(); }

    ReceiverViewController& screen() { return *rig.screen; }

    // Follows the host's order: connected, side tools on, then the capabilities message, and
    // settles only at the end.
    void connect(const Json& capabilities, const std::string& host = "Mac") {
        rig.receiver->connected = true;
        rig.events().connectedDidChange(true);
        rig.receiver->callbacks().onSideTools(true);
        Json message = {{"type", "sideTools"}, {"capabilities", capabilities}};
        // An empty host leaves the field out of the message altogether. The case table treats a
        // missing host as a Mac.
        if (!host.empty()) message["host"] = host;
        rig.receiver->callbacks().onSideCapabilities(message);
        rig.settle();
    }

    std::shared_ptr<IconMenuController> topMenu() {
        std::shared_ptr<ui::ViewController> top = rig.screen;
        while (top && top->presentedViewController()) top = top->presentedViewController();
        return std::dynamic_pointer_cast<IconMenuController>(top);
    }
    // The entries of the menu on top: title, and whether it can be chosen.
    std::vector<std::pair<std::string, bool>> entries() {
        std::vector<std::pair<std::string, bool>> out;
        if (auto menu = topMenu()) {
            for (const auto& action : menu->actions())
                out.emplace_back(action->title.value_or(""), action->isEnabled);
        }
        return out;
    }
    // A tap on a tile, handled on the main queue as the window delivers it.
    void choose(std::string_view firstLine) {
        auto menu = topMenu();
        ASSERT_TRUE(menu);
        bool chosen = false;
        // The choice runs as a task on the main queue, the way a tap from the window arrives;
        // advancing one second runs it, and settle() drains whatever it queued. `chosen` is false
        // when no tile's title starts with `firstLine`.
        rig.time.queue.async([&] { chosen = menu->choose(firstLine); });
        rig.time.advance(1);
        rig.settle();
        ASSERT_TRUE(chosen) << firstLine;
    }
    // Opens the tablet camera menu through the tools menu and picks a lens.
    void startPreview(const char* lens = "后置摄像头") {
        // Two menus in turn: the tools menu opens the tablet camera menu, whose lens tile starts
        // the preview.
        screen().showSideTools();
        choose("iPad 摄像头");
        choose(lens);
    }
    bool picture() {
        // Time moves on before each frame, so frames have later times. The backend's return value
        // is false once capture has stopped, as the refused start below shows.
        rig.time.advance(0.1);
        const bool taken = rig.cameraBackend->deliverFrame();
        rig.settle();
        return taken;
    }
    void sideState(const std::string& type, Json message) {
        // The type is written into the message as well as passed alone, so both carry the same
        // value.
        message["type"] = type;
        rig.receiver->callbacks().onSideState(type, message);
        rig.settle();
    }

    ScreenRig rig;
};

TEST_F(SideTools, ToolsMenuOffersWhatTheHostsCapabilitiesAllow) {
    struct Case {
        const char* name;
        std::string host;
        Json capabilities;
        Json display;  // a "sideDisplayState", or null
        std::vector<std::pair<std::string, bool>> entries;
    };
    const Json all = {{"ipadCameraPreview", true}, {"windowFollow", true}, {"displayFit", true}};
    // In these rows window follow never appears for a Mac, and is dimmed in mirror mode and while
    // transitioning. The fit entry appears only while extending and is dimmed when fitAvailable is
    // false; its second line follows fitEnabled, reading "关闭" when true and "开启" when the field is
    // absent.
    const std::vector<Case> cases = {
        // Without capabilities a Mac host gets only the legacy defaults
        // (none of these three), a Windows host nothing.
        {"mac, none", "Mac", Json::object(), Json(), {}},
        {"windows, none", "Windows", Json::object(), Json(), {}},
        {"no host name counts as mac", "", {{"exitFullscreen", true}}, Json(), {{"退出\n全屏窗口", true}}},
        {"exitFullscreen must be the Bool true", "Mac", {{"exitFullscreen", 1}}, Json(), {}},
        {"exitFullscreen only on a mac", "Windows", {{"exitFullscreen", true}}, Json(), {}},
        {"windows in mirror mode",
         "Windows",
         all,
         {{"mode", "mirror"}},
         {{"iPad 摄像头\n预览（开发中）", true}, {"窗口跟随\n已关闭", false}}},
        {"windows extending, fit on but unavailable",
         "Windows",
         all,
         {{"mode", "extend"}, {"fitEnabled", true}, {"fitAvailable", false}},
         {{"iPad 摄像头\n预览（开发中）", true}, {"窗口跟随\n已关闭", true}, {"屏幕比例适配\n关闭", false}}},
        {"windows transitioning",
         "Windows",
         all,
         {{"mode", "extend"}, {"transitioning", true}, {"fitAvailable", true}},
         {{"iPad 摄像头\n预览（开发中）", true}, {"窗口跟随\n已关闭", false}, {"屏幕比例适配\n开启", true}}},
        {"mac: no window follow",
         "Mac",
         all,
         {{"mode", "extend"}, {"fitAvailable", true}},
         {{"iPad 摄像头\n预览（开发中）", true}, {"屏幕比例适配\n开启", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new receiver and screen for every case.
        rig.receiver = std::make_shared<FakeReceiver>();
        rig.screen.reset();
        rig.show();
        connect(c.capabilities, c.host);
        // The display state arrives only after connect(), because each case begins with a new
        // receiver and screen.
        if (!c.display.is_null()) sideState("sideDisplayState", c.display);
        screen().showSideTools();
        const auto menu = topMenu();
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->message(), "主机工具");
        EXPECT_EQ(entries(), c.entries);
        // Closing and letting a second pass finishes the dismissal before the next case drops this
        // screen.
        menu->closeMenu();
        rig.time.advance(1);
    }
}

TEST_F(SideTools, ToolsMenuActionsSendTheSideToolsAndWithoutSideToolsItAsksForTheAssistant) {
    screen().showSideTools();
    ASSERT_TRUE(topMenu());
    // Without side tools the menu opens anyway, with this message and no entries.
    EXPECT_EQ(topMenu()->message(), "请先连接电脑助手。");
    EXPECT_TRUE(entries().empty());
    topMenu()->closeMenu();
    // Lets the closing menu go before the next showSideTools() opens another one.
    rig.time.advance(1);

    connect({{"windowFollow", true}, {"displayFit", true}}, "Windows");
    sideState("sideDisplayState", {{"mode", "extend"}, {"fitEnabled", true}, {"fitAvailable", true}});
    sideState("sideWindowState", {{"follow", true}});
    screen().showSideTools();
    EXPECT_EQ(entries(), (std::vector<std::pair<std::string, bool>>{{"窗口跟随\n已开启", true},
                                                                    {"屏幕比例适配\n关闭", true}}));
    // The tools menu is shown again before the second choice, so each choice is made from a
    // freshly opened menu.
    choose("窗口跟随");
    screen().showSideTools();
    choose("屏幕比例适配");
    // The states change only with the host's answer.
    EXPECT_EQ(rig.receiver->sideTools, (std::vector<std::pair<std::string, bool>>{
                                           {"sideWindowFollow", false}, {"sideDisplayFit", false}}));
}

TEST_F(SideTools, CameraPreviewSendsOneFrameAtATimeAndCompletesEachOnce) {
    connect({{"ipadCameraPreview", true}});
    startPreview();
    EXPECT_TRUE(screen().tabletCameraWanted()) << "the start's own inactive state keeps the preview";
    ASSERT_EQ(rig.receiver->cameraBegins.size(), 1u);
    const auto begin = rig.receiver->cameraBegins[0];
    EXPECT_EQ(screen().tabletCameraStream(), begin.stream);
    // The begin carries the epoch of the camera policy at that moment; the check ties the two
    // together.
    EXPECT_EQ(begin.epoch, screen().tabletCamera()->policy().epoch);
    EXPECT_NE(screen().toastLabel()->text(), kPreviewOn) << "no success notice before the receiver answers";
    begin.answer(true);
    EXPECT_EQ(screen().toastLabel()->text(), kPreviewOn);

    ASSERT_TRUE(picture());
    ASSERT_EQ(rig.receiver->cameraSends.size(), 1u);
    EXPECT_EQ(rig.receiver->cameraSends[0].stream, begin.stream);
    EXPECT_EQ(rig.receiver->cameraSends[0].frame.lens, media::IPadCameraLens::back);
    EXPECT_EQ(rig.receiver->cameraSends[0].frame.orientation, 3);  // a wide screen, system direction
    EXPECT_TRUE(rig.receiver->cameraSends[0].isCurrent());
    // While the receiver holds the frame, newer ones only replace the waiting one.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(picture());
    ASSERT_EQ(rig.receiver->cameraSends.size(), 1u);
    // Completing the held frame releases the one that was waiting.
    rig.receiver->cameraSends[0].completion();
    rig.settle();
    ASSERT_EQ(rig.receiver->cameraSends.size(), 2u);
    // Four frames were taken: the first was sent, and the second and third were each replaced.
    // Only the fourth is passed on, so its sequence number is 4.
    EXPECT_EQ(rig.receiver->cameraSends[1].frame.sequence, 4u);

    // A frame the gate does not allow is completed at once by the screen, so
    // the next one is handed over without the receiver doing anything.
    rig.receiver->cameraSends[1].completion();
    // With the gate gone, the screen completes each frame itself; the count stays at 2 and the
    // policy stays active, so a refused frame does not end the preview.
    rig.receiver->cameraGate.reset();
    ASSERT_TRUE(picture());
    ASSERT_TRUE(picture());
    EXPECT_EQ(rig.receiver->cameraSends.size(), 2u);
    EXPECT_EQ(screen().tabletCamera()->policy().phase, media::IPadCameraPolicy::Phase::active);

    // Stopping from the menu: the camera stops and the receiver ends the stream.
    screen().showIPadCameraPreviewMenu();
    // In the preview menu, while a preview runs, the "iPad 摄像头" tile stops it.
    choose("iPad 摄像头");
    EXPECT_FALSE(screen().tabletCameraWanted());
    EXPECT_EQ(rig.receiver->cameraCalls.back(), "stop");
    EXPECT_EQ(screen().tabletCamera()->policy().phase, media::IPadCameraPolicy::Phase::stopped);
}

// The capture queue runs beside the main queue: the session may be running
// before the main queue sees the notice the start published first.
TEST_F(SideTools, StartNoticeArrivingAfterTheSessionRunsKeepsThePreview) {
    connect({{"ipadCameraPreview", true}});
    screen().showSideTools();
    choose("iPad 摄像头");
    auto menu = topMenu();
    ASSERT_TRUE(menu);
    // The choice and the draining of the capture queue run in one main-queue task, so the session
    // is active before the main queue can handle the start's notice.
    rig.time.queue.async([&] {
        ASSERT_TRUE(menu->choose("后置摄像头"));
        rig.cameraQueue->drain();  // configured and running before the notice is handled
        EXPECT_EQ(screen().tabletCamera()->policy().phase, media::IPadCameraPolicy::Phase::active);
    });
    // The notice is handled only here, after the session already runs; one begin and an active
    // phase show that it neither restarts nor stops the preview.
    rig.settle();
    EXPECT_TRUE(screen().tabletCameraWanted());
    ASSERT_EQ(rig.receiver->cameraBegins.size(), 1u);
    EXPECT_EQ(screen().tabletCamera()->policy().phase, media::IPadCameraPolicy::Phase::active);
}

TEST_F(SideTools, RefusedCameraStartStopsThePreviewAndSaysSo) {
    connect({{"ipadCameraPreview", true}});
    startPreview("前置摄像头");
    ASSERT_EQ(rig.receiver->cameraBegins.size(), 1u);
    // Keeps the call count from before the refusal, so the check below sees a call made because of
    // it.
    const std::size_t calls = rig.receiver->cameraCalls.size();
    rig.receiver->cameraBegins[0].answer(false);
    rig.settle();
    EXPECT_FALSE(screen().tabletCameraWanted());
    // The stream id is cleared too, not only the wish to preview.
    EXPECT_FALSE(screen().tabletCameraStream());
    EXPECT_EQ(screen().tabletCamera()->policy().phase, media::IPadCameraPolicy::Phase::stopped);
    ASSERT_GT(rig.receiver->cameraCalls.size(), calls);
    EXPECT_EQ(rig.receiver->cameraCalls.back(), "stop");
    EXPECT_EQ(screen().toastLabel()->text(), "电脑未接受 iPad 摄像头预览，请重新开启。");
    EXPECT_FALSE(picture()) << "the capture was stopped";
    EXPECT_TRUE(rig.receiver->cameraSends.empty());

    // A late answer for a stream that is no longer current changes nothing.
    startPreview();
    const auto current = screen().tabletCameraStream();
    // The same refusal again, now for a stream that is no longer current: the stream and the wish
    // stay as they were.
    rig.receiver->cameraBegins[0].answer(false);
    EXPECT_EQ(screen().tabletCameraStream(), current);
    EXPECT_TRUE(screen().tabletCameraWanted());
}

TEST_F(SideTools, ChoosingALensAgainRestartsAndHostStopsOnlyTheirOwnStream) {
    connect({{"ipadCameraPreview", true}});
    startPreview("前置摄像头");
    // Choosing a lens again while a preview runs gives a new stream id.
    const auto first = *screen().tabletCameraStream();
    startPreview("后置摄像头");
    const auto second = *screen().tabletCameraStream();
    ASSERT_NE(first, second);
    // The old stream ends at the receiver before the new one begins.
    const auto& calls = rig.receiver->cameraCalls;
    const auto firstBegin = std::find(calls.begin(), calls.end(), "begin " + first);
    const auto secondBegin = std::find(calls.begin(), calls.end(), "begin " + second);
    ASSERT_NE(secondBegin, calls.end());
    // Looks for a "stop" between the two begins in the order of calls; the find gives
    // `secondBegin` when there is none.
    EXPECT_NE(std::find(firstBegin, secondBegin, "stop"), secondBegin);

    // A stop for the old stream leaves the current preview running.
    rig.receiver->callbacks().onIPadCameraHostStop(first, "旧的");
    EXPECT_TRUE(screen().tabletCameraWanted());
    // Given in lower case, the current stream's id still matches, and the host's text becomes the
    // notice.
    rig.receiver->callbacks().onIPadCameraHostStop(uuid::lower(second), "电脑已关闭摄像头预览");
    rig.settle();
    EXPECT_FALSE(screen().tabletCameraWanted());
    EXPECT_EQ(screen().toastLabel()->text(), "电脑已关闭摄像头预览");
}

TEST_F(SideTools, CameraFailureTextIsShownAndTheMenuNeedsTheCapability) {
    camera::SyntheticCaptureBackend::Faults noCamera;
    noCamera.noDevice = true;
    // The backend reports no device, so the start fails on the tablet side, yet a stop is still
    // sent to the receiver.
    rig.cameraBackend->setFaults(noCamera);
    connect({{"ipadCameraPreview", true}});
    startPreview();
    EXPECT_FALSE(screen().tabletCameraWanted());
    EXPECT_EQ(screen().toastLabel()->text(), "没有可用的所选摄像头。");
    EXPECT_EQ(rig.receiver->cameraCalls.back(), "stop");

    // Losing the capability ends a running preview; the menu then stays shut.
    rig.cameraBackend->setFaults(camera::SyntheticCaptureBackend::Faults());
    startPreview();
    ASSERT_TRUE(screen().tabletCameraWanted());
    // The message has no type field and no capabilities; that alone is enough to end a running
    // preview.
    rig.receiver->callbacks().onSideCapabilities({{"capabilities", Json::object()}});
    rig.settle();
    EXPECT_FALSE(screen().tabletCameraWanted());
    screen().showIPadCameraPreviewMenu();
    // Without the capability the preview menu does not open at all.
    EXPECT_FALSE(topMenu());
}

TEST_F(SideTools, SideStateNoticesShowTheFileOnASecondLineAndTheNewestStaysFiveSeconds) {
    connect(Json::object());
    const auto& toast = screen().toastLabel();
    sideState("sideRecordingState", {{"recording", true}, {"message", ""}});
    EXPECT_EQ(toast->superview(), nullptr) << "an empty message shows nothing";
    sideState("sideRecordingState", {{"recording", false}, {"message", "录制已保存"}, {"file", "a.mov"}});
    // The file name goes on a second line below the message.
    EXPECT_EQ(toast->text(), "录制已保存\na.mov");
    EXPECT_EQ(toast->frame().y, 60);
    EXPECT_EQ(toast->frame().height, 80);
    EXPECT_EQ(toast->numberOfLines(), 3);
    // A second notice 3 seconds into the first. At 3 + 4.9 = 7.9 seconds it is still shown, past
    // the first notice's five seconds, and it is gone at 5.1 seconds after its own arrival, so the
    // newest notice alone sets the time.
    rig.time.advance(3);
    sideState("sideFullscreenState", {{"message", "已退出全屏"}});
    rig.time.advance(4.9);
    EXPECT_EQ(toast->text(), "已退出全屏");
    EXPECT_EQ(toast->superview(), screen().workspace().get());
    rig.time.advance(0.2);
    EXPECT_EQ(toast->superview(), nullptr);
}

TEST_F(SideTools, ComputerCameraWindowFollowsTheHostAndStaysOnScreenWhenDragged) {
    connect(Json::object());
    const auto& window = screen().computerCameraView();
    EXPECT_TRUE(window->isHidden());
    // A 4 × 3 picture at 4 bytes per pixel, 48 bytes all set to 0x80.
    ReceiverImage image{4, 3, Bytes(4 * 3 * 4, 0x80)};
    rig.receiver->callbacks().onCameraImage(image);
    EXPECT_TRUE(window->image().empty()) << "no picture while the host's camera is off";
    sideState("computerCameraState", {{"active", true}});
    EXPECT_FALSE(window->isHidden());
    rig.receiver->callbacks().onCameraImage(image);
    EXPECT_FALSE(window->image().empty());

    // 1024 x 768: the centre stays within [120, 904] x [134, 678].
    screen().dragCamera({-500, -500});
    // A drag far up and left clamps to the lowest centre on both axes.
    EXPECT_EQ(window->center(), (ui::Point{120, 134}));
    screen().dragCamera({5000, 5000});
    EXPECT_EQ(window->center(), (ui::Point{904, 678}));

    screen().closeCamera();
    // Closing asks the host to turn its camera off, sending computerCamera false.
    EXPECT_EQ(rig.receiver->sideTools.back(), (std::pair<std::string, bool>{"computerCamera", false}));
    EXPECT_FALSE(window->isHidden()) << "the window stays until the host says so";
    sideState("computerCameraState", {{"active", false}});
    EXPECT_TRUE(window->isHidden());
    EXPECT_TRUE(window->image().empty());
}

TEST_F(SideTools, NarrowScreenKeepsTheCameraWindowAtTheUpperLimit) {
    ScreenRig narrow({200, 400});
    narrow.show();
    auto& screen = *narrow.screen;
    // At 200 wide the lower limit 120 is above the upper limit 200 − 120 = 80; the upper clamp
    // comes last, so it wins.
    screen.dragCamera({-50, 0});
    EXPECT_EQ(screen.computerCameraView()->center().x, 80) << "W - 120, applied last";
}

TEST_F(SideTools, LosingSideToolsEndsThePreviewAndForgetsTheHostsState) {
    connect({{"ipadCameraPreview", true}});
    sideState("computerCameraState", {{"active", true}});
    startPreview();
    ASSERT_TRUE(screen().tabletCameraWanted());
    // Losing side tools does three things: it ends the preview, hides the computer camera window
    // and resets the tools menu to its unconnected message.
    rig.receiver->callbacks().onSideTools(false);
    rig.settle();
    EXPECT_FALSE(screen().tabletCameraWanted());
    EXPECT_EQ(rig.receiver->cameraCalls.back(), "stop");
    EXPECT_TRUE(screen().computerCameraView()->isHidden());
    screen().showSideTools();
    EXPECT_EQ(topMenu()->message(), "请先连接电脑助手。");
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

// The host's sign-in screen: "更多" and "音视频" wait, dimmed, and a tap on
// either opens nothing until the host unlocks.
TEST_F(SideTools, ALockedSignInScreenDisablesTheToolsAndMediaTiles) {
    connect({{"ipadCameraPreview", true}});
    const auto tools = screen().toolbarButton("更多");
    const auto media = screen().toolbarButton("音视频");
    ASSERT_TRUE(tools && media);
    // Taps the button's centre in window coordinates, then settles so any menu it opens is
    // presented.
    const auto tap = [&](const std::shared_ptr<ui::Button>& button) {
        const ui::Rect r = button->rectToWindow(button->bounds());
        rig.window.tap({r.midX(), r.midY()});
        rig.settle();
    };
    // The sign-in screen is reported locked with the host still connected.
    rig.receiver->callbacks().onSecureLoginState(true);
    rig.settle();
    for (const auto& button : {tools, media}) {
        SCOPED_TRACE(button->title());
        EXPECT_FALSE(button->isHidden());
        EXPECT_FALSE(button->isEnabled());
        EXPECT_DOUBLE_EQ(button->alpha(), 0.4);
        tap(button);
        // The disabled tiles neither hide nor present anything when tapped.
        EXPECT_EQ(screen().presentedViewController(), nullptr);
    }
    rig.receiver->callbacks().onSecureLoginState(false);
    rig.settle();
    for (const auto& button : {tools, media}) {
        EXPECT_TRUE(button->isEnabled());
        EXPECT_DOUBLE_EQ(button->alpha(), 1);
    }
    // After the unlock the same tap opens the tools menu.
    tap(tools);
    EXPECT_NE(topMenu(), nullptr);
}

}  // namespace
}  // namespace slate::test
