// The screen's audio: the media panel's tiles turn into requests to the
// media controller (over the scriptable audio system) and to the host, each
// under a new media epoch; the controller's reports come back to the panel;
// the boost choice is kept; the exclusive speaker gives up after 8 s.

#include <gtest/gtest.h>

#include "media/LegacyMediaController.h"
#include "platform/audio/FakeAudioSystem.h"
#include "screen/AudioControlsViewController.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

using Features = FakeReceiver::MediaFeaturesCall;
constexpr std::int64_t kGeneration = 7;
constexpr const char* kUnconfirmed = "电脑未确认“仅 iPad 播放”设置，请在音视频中重试。";

// A connected screen with its picture, the host's media announced, and a
// media controller whose every queue is the screen's own main queue.
struct AudioScreen {
    ScreenRig rig;
    std::shared_ptr<audio::FakeAudioSystem> audio = audio::FakeAudioSystem::create();

    explicit AudioScreen(bool firstPicture = true) {
        rig.useMedia(audio->platform());
        rig.show();
        rig.receiver->connected = true;
        rig.receiver->presentedHost = "host-a";
        rig.events().connectedDidChange(true);
        rig.events().mediaSupportDidChange(true, kGeneration);
        if (firstPicture) rig.receiver->callbacks().onFirstVideoSample();
        rig.time.drain();
    }

    std::shared_ptr<AudioControlsViewController> openPanel() {
        rig.screen->showMediaMenu();
        rig.time.drain();
        auto panel = rig.screen->currentAudioControls();
        EXPECT_TRUE(panel);
        EXPECT_EQ(rig.screen->presentedViewController(), panel);
        return panel;
    }
    std::string tileTitle(AudioControlsViewController& panel, int tag) const {
        return panel.tiles().at(static_cast<std::size_t>(tag))->title();
    }
};

TEST(ScreenAudio, PanelTilesBecomeRequestsUnderNewEpochsAndReportsComeBack) {
    AudioScreen s;
    // At the first picture the (empty) request went out once.
    EXPECT_EQ(s.rig.receiver->mediaFeatures, (std::vector<Features>{{false, false, kGeneration}}));
    auto panel = s.openPanel();
    ASSERT_EQ(panel->tiles().size(), 6u);
    EXPECT_EQ(s.tileTitle(*panel, 0), "iPad 喇叭\n已关闭");
    EXPECT_EQ(s.tileTitle(*panel, 5), "音量增强\n原音量");
    const std::int64_t epoch = s.rig.screen->currentMediaEpoch();

    // Speaker on: pending until the controller confirms it.
    panel->tileTapped(0);
    EXPECT_EQ(s.rig.screen->currentMediaEpoch(), epoch + 1);
    EXPECT_EQ(s.rig.receiver->mediaFeatures.back(), (Features{true, false, kGeneration}));
    EXPECT_EQ(s.tileTitle(*panel, 0), "iPad 喇叭\n正在开启…");
    EXPECT_EQ(panel->status()->text(), "iPad 喇叭正在开启");
    s.rig.time.drain();
    EXPECT_EQ(s.tileTitle(*panel, 0), "iPad 喇叭\n已开启");
    EXPECT_FALSE(panel->pendingSpeaker);

    // A report of an older epoch changes nothing.
    s.rig.media->onState(false, false, false, std::nullopt, epoch);
    EXPECT_EQ(s.tileTitle(*panel, 0), "iPad 喇叭\n已开启");

    // Microphone on: this audio system has no input, so the controller
    // refuses it and the panel shows why, with nothing left pending.
    panel->tileTapped(1);
    EXPECT_EQ(s.rig.screen->currentMediaEpoch(), epoch + 2);
    EXPECT_EQ(s.rig.receiver->mediaFeatures.back(), (Features{true, true, kGeneration}));
    EXPECT_EQ(panel->status()->text(), "麦克风正在开启");
    s.rig.time.drain();
    EXPECT_EQ(s.tileTitle(*panel, 1), "麦克风\n已关闭");
    EXPECT_FALSE(panel->pendingMicrophone);
    EXPECT_TRUE(panel->status()->text().starts_with("无法启动麦克风：当前音频输入格式不可用"))
        << panel->status()->text();

    // The stop button: both off under one more epoch.
    panel->stopAll();
    EXPECT_EQ(s.rig.screen->currentMediaEpoch(), epoch + 3);
    EXPECT_EQ(s.rig.receiver->mediaFeatures.back(), (Features{false, false, kGeneration}));
    EXPECT_EQ(panel->status()->text(), "iPad 喇叭正在关闭");
    s.rig.time.drain();
    EXPECT_EQ(s.tileTitle(*panel, 0), "iPad 喇叭\n已关闭");

    // Media support withdrawn: tiles dimmed on the next opening, a tap does nothing.
    panel->closePanel();
    s.rig.events().mediaSupportDidChange(false, kGeneration);
    const auto sent = s.rig.receiver->mediaFeatures.size();
    panel = s.openPanel();
    EXPECT_FALSE(panel->speakerSwitch().isEnabled);
    panel->tileTapped(0);
    EXPECT_EQ(s.rig.receiver->mediaFeatures.size(), sent);
}

TEST(ScreenAudio, ARequestBeforeTheFirstPictureGoesOutOnceWhenItArrives) {
    AudioScreen s(false);
    auto panel = s.openPanel();
    panel->tileTapped(0);
    s.rig.time.drain();
    EXPECT_TRUE(s.rig.receiver->mediaFeatures.empty());
    s.rig.receiver->callbacks().onFirstVideoSample();
    s.rig.time.drain();
    EXPECT_EQ(s.rig.receiver->mediaFeatures, (std::vector<Features>{{true, false, kGeneration}}));
    // The same host display state again re-applies nothing.
    s.rig.receiver->callbacks().onSideState("sideDisplayState", {{"mode", "extend"}});
    EXPECT_EQ(s.rig.receiver->mediaFeatures.size(), 1u);
}

TEST(ScreenAudio, AnUnfinishedAudioSwitchIsAlertedOncePerEpoch) {
    AudioScreen s;
    const std::string text = "音频切换超时。已停止传送麦克风数据，请关闭并重新打开助手。";
    s.rig.media->onState(false, false, true, text, s.rig.screen->currentMediaEpoch());
    auto alert = s.rig.topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "音频切换未完成");
    s.rig.screen->dismiss(false);
    s.rig.media->onState(false, false, true, text, s.rig.screen->currentMediaEpoch());
    EXPECT_FALSE(s.rig.topAlert()) << "the same epoch";
    EXPECT_EQ(s.rig.screen->currentMediaStatus(), text);

    // A new epoch (media withdrawn and back) may show it again.
    s.rig.events().mediaSupportDidChange(false, kGeneration);
    s.rig.media->onState(false, false, true, text, s.rig.screen->currentMediaEpoch());
    EXPECT_TRUE(s.rig.topAlert());
}

TEST(ScreenAudio, TheMediaTileWithoutAConnectionShowsTheAlert) {
    ScreenRig rig;
    rig.show();
    rig.screen->showMediaMenu();
    auto alert = rig.topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "音视频");
    EXPECT_FALSE(rig.screen->currentAudioControls());
}

TEST(ScreenAudio, TheBoostChoiceIsStoredAndShownOnTheTile) {
    AudioScreen s;
    (void)s.rig.defaults->set(AudioControlsViewController::kBoostPercentKey, 120);  // not a choice
    auto panel = s.openPanel();
    EXPECT_EQ(s.tileTitle(*panel, 5), "音量增强\n原音量");
    panel->tileTapped(5);
    auto menu = panel->boostMenu.lock();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->bannerPlacementID, "volume-boost");
    ASSERT_TRUE(menu->choose(2));
    s.rig.time.drain();
    EXPECT_EQ(s.rig.defaults->integer(AudioControlsViewController::kBoostPercentKey), 200);
    EXPECT_EQ(s.tileTitle(*panel, 5), "音量增强\n增强 200%");
    panel->closePanel();
    EXPECT_EQ(s.tileTitle(*s.openPanel(), 5), "音量增强\n增强 200%");
}

TEST(ScreenAudio, AnExclusiveSpeakerTheHostNeverConfirmsGivesUpAfterEightSeconds) {
    AudioScreen s;
    auto& callbacks = s.rig.receiver->callbacks();
    callbacks.onSideTools(true);
    callbacks.onSideCapabilities({{"host", "Mac"}, {"capabilities", {{"exclusiveSpeaker", true}}}});
    auto panel = s.openPanel();
    panel->tileTapped(0);  // speaker on
    s.rig.time.drain();
    ASSERT_EQ(s.tileTitle(*panel, 2), "仅 iPad 播放\n开启后关闭主机声音");

    // The host's media side is not ready: the choice waits.
    panel->tileTapped(2);
    EXPECT_EQ(s.tileTitle(*panel, 2), "仅 iPad 播放\n等待电脑确认…");
    EXPECT_TRUE(s.rig.receiver->exclusiveCalls.empty());
    s.rig.time.advance(7.9);
    EXPECT_NE(s.rig.screen->toastLabel()->text(), kUnconfirmed);
    s.rig.time.advance(0.1);
    EXPECT_EQ(s.rig.screen->toastLabel()->text(), kUnconfirmed);
    EXPECT_TRUE(s.rig.screen->toastLabel()->superview());
    // Dropped: the host becoming ready later sends nothing.
    callbacks.onHostMediaState(true, kGeneration);
    EXPECT_TRUE(s.rig.receiver->exclusiveCalls.empty());
}

TEST(ScreenAudio, AnExclusiveSpeakerConfirmedInTimeShowsNoToast) {
    AudioScreen s;
    auto& callbacks = s.rig.receiver->callbacks();
    callbacks.onSideTools(true);
    callbacks.onHostMediaState(true, kGeneration);
    auto panel = s.openPanel();
    panel->tileTapped(0);
    s.rig.time.drain();
    panel->tileTapped(2);
    ASSERT_EQ(s.rig.receiver->exclusiveCalls.size(), 1u);
    EXPECT_EQ(s.rig.receiver->exclusiveCalls[0].enabled, true);
    EXPECT_EQ(s.rig.receiver->exclusiveCalls[0].hostID, "host-a");
    EXPECT_EQ(s.rig.receiver->exclusiveCalls[0].generation, kGeneration);
    s.rig.time.advance(3);
    callbacks.onSideState("legacyExclusiveSpeakerState", {{"enabled", true}});
    EXPECT_EQ(s.tileTitle(*panel, 2), "仅 iPad 播放\n主机保持静音，切后台或断线后仍保持");
    s.rig.time.advance(6);
    EXPECT_NE(s.rig.screen->toastLabel()->text(), kUnconfirmed);
}

// An open panel follows the host: media withdrawn dims speaker, microphone
// and boost at once (a tap then asks nothing and leaves nothing pending),
// media back enables them, and the host's confirmation shows on the status
// line without reopening.
TEST(ScreenAudio, AnOpenPanelFollowsTheHostsMediaSupportAndItsConfirmation) {
    AudioScreen s;
    auto panel = s.openPanel();
    ASSERT_TRUE(panel->speakerSwitch().isEnabled);
    s.rig.events().mediaSupportDidChange(false, kGeneration);
    s.rig.time.drain();
    for (int tag : {0, 1, 5}) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(panel->tiles().at(static_cast<std::size_t>(tag))->isEnabled());
    }
    EXPECT_FALSE(panel->speakerSwitch().isEnabled);
    const auto sent = s.rig.receiver->mediaFeatures.size();
    panel->tileTapped(0);
    s.rig.time.drain();
    EXPECT_EQ(s.tileTitle(*panel, 0), "iPad 喇叭\n已关闭");
    EXPECT_FALSE(panel->pendingSpeaker);
    EXPECT_EQ(s.rig.receiver->mediaFeatures.size(), sent);

    s.rig.events().mediaSupportDidChange(true, kGeneration + 1);
    s.rig.time.drain();
    EXPECT_TRUE(panel->speakerSwitch().isEnabled);
    EXPECT_TRUE(panel->tiles().at(0)->isEnabled());
    panel->tileTapped(0);
    s.rig.time.drain();
    EXPECT_EQ(s.tileTitle(*panel, 0), "iPad 喇叭\n已开启");
    s.rig.events().mediaStatusDidChange("电脑已确认：喇叭已开启");
    EXPECT_EQ(panel->status()->text(), "电脑已确认：喇叭已开启");
    // An empty status changes nothing.
    s.rig.events().mediaStatusDidChange("");
    EXPECT_EQ(panel->status()->text(), "电脑已确认：喇叭已开启");
}

// A tablet without an audio output has no audio controller: the panel says
// so and offers no speaker or microphone, and the host is asked for nothing.
TEST(ScreenAudio, WithoutAnAudioOutputThePanelSaysSoAndTheHostIsAskedForNothing) {
    ScreenRig rig;
    rig.show();
    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    rig.events().mediaSupportDidChange(true, kGeneration);
    rig.receiver->callbacks().onFirstVideoSample();
    rig.time.drain();
    rig.screen->showMediaMenu();
    rig.time.drain();
    auto panel = rig.screen->currentAudioControls();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->status()->text(), "本机没有音频输出设备，喇叭与麦克风不可用。");
    EXPECT_FALSE(panel->speakerSwitch().isEnabled);
    EXPECT_FALSE(panel->microphoneSwitch().isEnabled);
    EXPECT_FALSE(panel->tiles().at(0)->isEnabled());
    panel->tileTapped(0);
    rig.events().mediaSupportDidChange(true, kGeneration + 1);
    rig.events().mediaStatusDidChange("电脑已确认：喇叭已关闭");
    rig.time.drain();
    EXPECT_EQ(panel->tiles().at(0)->title(), "iPad 喇叭\n已关闭");
    EXPECT_EQ(panel->status()->text(), "本机没有音频输出设备，喇叭与麦克风不可用。");
    EXPECT_FALSE(panel->speakerSwitch().isEnabled);
    EXPECT_TRUE(rig.receiver->mediaFeatures.empty());
}

}  // namespace
}  // namespace slate::test
