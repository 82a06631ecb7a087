// What the screen shows for each receiver event: the status line, the
// waiting view, the listener-failure alert, the quality prompt and the gate
// that lets input through to the host.
#include <gtest/gtest.h>

#include "screen/ScreenRig.h"

namespace slate {
namespace {

using test::ScreenRig;

// Snapshot of the four things the screen shows for connection state; the defaulted == compares
// every field, so a single differing flag or title fails the step.
struct Seen {
    bool statusHidden;
    bool waitingHidden;
    bool waiting;
    std::string title;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets gtest print a Seen readably when an EXPECT_EQ on two snapshots fails.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "status " << (s.statusHidden ? "hidden" : "shown") << ", waiting view "
               << (s.waitingHidden ? "hidden" : "shown") << (s.waiting ? " waiting" : " idle") << " \""
               << s.title << "\"";
}

// Reads the status line's hidden flag, the waiting view's hidden and waiting flags, and its title
// at call time, so each call reflects the state after the last event.
Seen seen(const ReceiverViewController& screen) {
    return {screen.status()->isHidden(), screen.waitingView()->isHidden(), screen.waitingView()->waiting(),
            screen.waitingView()->title()->text()};
}

TEST(ReceiverEvents, TheStatusAndTheWaitingViewFollowTheConnectionAndTheFirstPicture) {
    ScreenRig rig;
    auto& screen = rig.show();
    auto& events = rig.events();
    auto& fake = *rig.receiver;

    // The status text is shown as given; with nothing selected yet, the waiting view is up,
    // waiting, with the no-selection title.
    events.statusTextDidChange("Listening on :9000");
    EXPECT_EQ(screen.status()->text(), "Listening on :9000");
    EXPECT_EQ(seen(screen), (Seen{false, false, true, "请选择要连接的电脑"}));

    // The steps run in order against one rig and share its state, so each expected snapshot also
    // depends on the steps before it.
    struct Step {
        const char* what;
        std::function<void()> act;
        Seen expected;
    };
    const Step steps[] = {
        {"a computer is chosen, not yet connected",
         [&] {
             // The selection is set on the fake before the event, because the title chosen on
             // connectedDidChange follows the fake's selection as well as the flag passed in.
             fake.selected = "host-1";
             events.connectedDidChange(false);
         },
         {false, false, true, "正在连接电脑"}},
        {"connected",
         [&] {
             // Once connected, the status line hides while the waiting view stays up with the
             // preparing title until a picture arrives.
             fake.connected = true;
             events.connectedDidChange(true);
         },
         {true, false, true, "正在准备画面"}},
        {"first picture",
         [&] { fake.callbacks().onFirstVideoSample(); },
         {true, true, false, "请选择要连接的电脑"}},
        {"connected again with a picture",
         [&] { events.connectedDidChange(true); },
         {true, true, false, "正在准备画面"}},
        {"disconnected",
         [&] {
             // After a picture, a disconnect brings the waiting view back with the connecting
             // title, because a selection is still set.
             fake.connected = false;
             events.connectedDidChange(false);
         },
         {false, false, true, "正在连接电脑"}},
        {"selection cleared",
         [&] {
             // The same false event with the selection cleared gives the first title again, so the
             // title turns on the selection, not only on the connection.
             fake.selected.reset();
             events.connectedDidChange(false);
         },
         {false, false, true, "请选择要连接的电脑"}},
    };
    // EXPECT_EQ is non-fatal, so a failed step does not stop the loop, and SCOPED_TRACE names the
    // step in each failure.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(seen(screen), step.expected);
    }
    // The repeated connected event kept the picture (the waiting view stayed hidden); only the
    // disconnect cleared the received-sample flag.
    EXPECT_FALSE(screen.hasReceivedVideoSample()) << "a disconnection forgets the picture";
}

TEST(ReceiverEvents, AnImageOfTheSignInScreenTakesTheWaitingViewsPlace) {
    ScreenRig rig;
    auto& screen = rig.show();
    // Eight bytes for a 2 by 1 image, a size the view accepts, unlike the 4 by 4 image with three
    // bytes further down.
    ReceiverImage image{2, 1, Bytes{255, 0, 0, 255, 0, 0, 255, 255}};
    rig.receiver->callbacks().onSecureLoginImage(image);
    EXPECT_FALSE(screen.secureLoginImageView()->isHidden());
    EXPECT_EQ(screen.secureLoginImageView()->image().pixels()->width, 2);
    // The sign-in image hides the waiting view even though no video sample has arrived.
    EXPECT_TRUE(screen.waitingView()->isHidden());

    // Passing nullopt withdraws the image: the view is hidden and its image emptied.
    rig.receiver->callbacks().onSecureLoginImage(std::nullopt);
    EXPECT_TRUE(screen.secureLoginImageView()->isHidden());
    EXPECT_TRUE(screen.secureLoginImageView()->image().empty());

    // An image that does not match its stated size is not shown.
    rig.receiver->callbacks().onSecureLoginImage(ReceiverImage{4, 4, Bytes(3)});
    // The view was already hidden; the mismatched image does not bring it back.
    EXPECT_TRUE(screen.secureLoginImageView()->isHidden());
}

TEST(ReceiverEvents, AListenerFailureAsksToRetryOnlyWhileActiveAndNoAlertIsUp) {
    const std::string text =
        "接收服务暂时无法启动，画面还未连接。可点重试重新打开接收端口；账号和配对记录会保留。";
    {
        SCOPED_TRACE("active");
        ScreenRig rig;
        rig.show();
        rig.receiver->callbacks().onListenerFailure(text);
        auto alert = rig.topAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "连接服务未就绪");
        EXPECT_EQ(alert->message(), text);
        // Two actions: retry first, then the cancel-style action, whose title is checked here.
        ASSERT_EQ(alert->actions().size(), 2u);
        EXPECT_EQ(alert->actions()[1].title, "稍后");
        EXPECT_EQ(alert->actions()[1].style, ui::AlertActionStyle::cancel);

        // A second failure while the first alert is up adds nothing.
        rig.receiver->callbacks().onListenerFailure(text);
        // The same alert is still on top and is the screen's presented controller, so nothing was
        // stacked over it.
        EXPECT_EQ(rig.topAlert(), alert);
        EXPECT_EQ(rig.screen->presentedViewController(), alert);

        // Retry calls ensureListening on the receiver exactly once and dismisses the alert.
        ASSERT_TRUE(alert->choose("重试"));
        EXPECT_EQ(rig.receiver->ensureListeningCalls, 1);
        EXPECT_FALSE(rig.topAlert());
    }
    {
        SCOPED_TRACE("later");
        ScreenRig rig;
        rig.show();
        rig.receiver->callbacks().onListenerFailure(text);
        // The cancel-style action dismisses without asking the receiver to listen again.
        ASSERT_TRUE(rig.topAlert()->choose("稍后"));
        EXPECT_EQ(rig.receiver->ensureListeningCalls, 0);
    }
    {
        SCOPED_TRACE("inactive");
        ScreenRig rig;
        rig.show();
        // With the application inactive, the failure presents nothing at all.
        rig.runtime.application().transition(ui::ApplicationState::inactive);
        rig.receiver->callbacks().onListenerFailure(text);
        EXPECT_FALSE(rig.screen->presentedViewController());
    }
    {
        SCOPED_TRACE("over another presented screen");
        ScreenRig rig;
        rig.show();
        // With another controller already presented by the screen, the alert is presented from
        // that controller instead.
        auto panel = std::make_shared<ui::ViewController>();
        ASSERT_TRUE(rig.screen->present(panel, false));
        rig.receiver->callbacks().onListenerFailure(text);
        ASSERT_TRUE(rig.topAlert());
        EXPECT_EQ(rig.topAlert()->presentingViewController(), panel);
    }
}

TEST(ReceiverEvents, TheQualityPromptAsksOnceAndAnswersEveryOffer) {
    ScreenRig rig;
    rig.show();
    auto& fake = *rig.receiver;
    fake.callbacks().onQualityAdjustmentOffer("offer-1");
    auto prompt = rig.topAlert();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->title(), "当前网络较慢，降低画质可以让操作更顺手");
    // The prompt has a title only and no message.
    EXPECT_FALSE(prompt->message());
    ASSERT_EQ(prompt->actions().size(), 2u);
    EXPECT_EQ(prompt->actions()[0].title, "本次自动调整");
    EXPECT_EQ(prompt->actions()[1].title, "保持当前画质");
    EXPECT_EQ(prompt->actions()[1].style, ui::AlertActionStyle::cancel);
    // No decision is recorded while the question is still open.
    EXPECT_TRUE(fake.decisions.empty());

    // A second offer while one is asked is declined at once.
    fake.callbacks().onQualityAdjustmentOffer("offer-2");
    // Decisions are recorded as pairs of offer id and acceptance; offer-2 is answered no at once
    // while offer-1 stays open.
    EXPECT_EQ(fake.decisions, (std::vector<std::pair<std::string, bool>>{{"offer-2", false}}));
    // Withdrawing another offer leaves the prompt up.
    fake.callbacks().onQualityAdjustmentDismiss("offer-2");
    // A dismissal is matched by offer id, so withdrawing offer-2 does not close offer-1's prompt.
    EXPECT_EQ(rig.topAlert(), prompt);

    ASSERT_TRUE(prompt->choose("本次自动调整"));
    EXPECT_EQ(fake.decisions.back(), (std::pair<std::string, bool>{"offer-1", true}));

    // The prompt is free again; this time the receiver withdraws it.
    fake.callbacks().onQualityAdjustmentOffer("offer-3");
    ASSERT_TRUE(rig.topAlert());
    fake.callbacks().onQualityAdjustmentDismiss("offer-3");
    EXPECT_FALSE(rig.topAlert());
    // A withdrawal closes the prompt but adds nothing to the decisions, which stay at two.
    EXPECT_EQ(fake.decisions.size(), 2u) << "withdrawn offers get no answer";

    // Keeping the quality answers no.
    fake.callbacks().onQualityAdjustmentOffer("offer-4");
    ASSERT_TRUE(rig.topAlert()->choose("保持当前画质"));
    EXPECT_EQ(fake.decisions.back(), (std::pair<std::string, bool>{"offer-4", false}));

    // Losing the foreground closes the prompt without an answer.
    fake.callbacks().onQualityAdjustmentOffer("offer-5");
    ASSERT_TRUE(rig.topAlert());
    // Going inactive closes the prompt; the count staying at three shows offer-5 got no answer.
    rig.runtime.application().transition(ui::ApplicationState::inactive);
    EXPECT_FALSE(rig.topAlert());
    EXPECT_EQ(fake.decisions.size(), 3u);

    // An offer that cannot be asked now is declined.
    fake.callbacks().onQualityAdjustmentOffer("offer-6");
    // Offer-6 arrives while the application is inactive and is answered no at once.
    EXPECT_EQ(fake.decisions.back(), (std::pair<std::string, bool>{"offer-6", false}));
    rig.runtime.application().transition(ui::ApplicationState::active);
    // Back to active, but with another controller presented, offer-7 is declined as well.
    ASSERT_TRUE(rig.screen->present(std::make_shared<ui::ViewController>(), false));
    fake.callbacks().onQualityAdjustmentOffer("offer-7");
    EXPECT_EQ(fake.decisions.back(), (std::pair<std::string, bool>{"offer-7", false}));
}

TEST(ReceiverEvents, InputReachesTheHostOnlyWhileActiveAndAfterThePicture) {
    ScreenRig rig;
    auto& screen = rig.show();
    auto& fake = *rig.receiver;
    auto& application = rig.runtime.application();

    // Connected is still false and no sample has arrived, so input is closed.
    EXPECT_FALSE(screen.canSendRemoteInput()) << "no picture yet";
    fake.connected = true;
    rig.events().connectedDidChange(true);
    fake.callbacks().onFirstVideoSample();
    EXPECT_TRUE(screen.canSendRemoteInput());

    // The gate needs an active application, so going inactive closes it.
    application.transition(ui::ApplicationState::inactive);
    EXPECT_FALSE(screen.canSendRemoteInput());
    // Back from an interruption the picture has to arrive again first.
    application.transition(ui::ApplicationState::active);
    // Returning to active does not reopen the gate: the picture is forgotten and a new first
    // sample is needed, with the preparing title shown meanwhile.
    EXPECT_FALSE(screen.canSendRemoteInput());
    EXPECT_FALSE(screen.waitingView()->isHidden());
    EXPECT_EQ(screen.waitingView()->title()->text(), "正在准备画面");
    fake.callbacks().onFirstVideoSample();
    EXPECT_TRUE(screen.canSendRemoteInput());

    // Through the background and back.
    application.transition(ui::ApplicationState::background);
    // In the background the waiting view is hidden; on return it is shown and waiting, and the
    // gate is closed again.
    EXPECT_TRUE(screen.waitingView()->isHidden());
    application.transition(ui::ApplicationState::active);
    EXPECT_FALSE(screen.canSendRemoteInput());
    EXPECT_FALSE(screen.waitingView()->isHidden());
    EXPECT_TRUE(screen.waitingView()->waiting());
}

TEST(ReceiverEvents, TheHostsNativeTouchOverridesTheSavedInputModeWhileItLasts) {
    ScreenRig rig;
    // The stored mode value 1 reads back as mouse mode when the screen is shown.
    ASSERT_TRUE(rig.defaults->set(ReceiverViewController::kInputModeKey, 1));
    auto& screen = rig.show();
    EXPECT_EQ(screen.currentInputMode(), ReceiverViewController::InputMode::mouse);

    struct Case {
        bool enhanced;
        bool native;
        ReceiverViewController::InputMode mode;
    };
    // Only with both flags true does touch win; any other pair falls back to the saved mouse mode,
    // so the override lasts only while both hold.
    for (const Case& c : {Case{true, true, ReceiverViewController::InputMode::touch},
                          Case{true, false, ReceiverViewController::InputMode::mouse},
                          Case{false, true, ReceiverViewController::InputMode::mouse}}) {
        rig.events().inputSupportDidChange(c.enhanced, c.native);
        EXPECT_EQ(screen.currentInputMode(), c.mode) << c.enhanced << c.native;
    }
}

TEST(ReceiverEvents, TheMediaStatusTextIsKept) {
    ScreenRig rig;
    auto& screen = rig.show();
    // The media status starts with this default text before any event.
    EXPECT_EQ(screen.currentMediaStatus(), "音频已关闭");
    rig.events().mediaStatusDidChange("电脑声音已开启");
    EXPECT_EQ(screen.currentMediaStatus(), "电脑声音已开启");
}

}  // namespace
}  // namespace slate
