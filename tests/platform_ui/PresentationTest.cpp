// Presenting and dismissing controllers, alerts and action sheets, and the
// application's life-cycle notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {
namespace {

// Each callback appends "name.event" to a log held by reference, so several Recorders sharing one
// vector record the order of their appearance events across controllers. The vector must outlive
// every Recorder that writes to it.
class Recorder final : public ViewController {
public:
    explicit Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    void viewWillAppear(bool) override { log_.push_back(name_ + ".willAppear"); }
    void viewDidAppear(bool) override { log_.push_back(name_ + ".didAppear"); }
    void viewWillDisappear(bool) override { log_.push_back(name_ + ".willDisappear"); }
    void viewDidDisappear(bool) override { log_.push_back(name_ + ".didDisappear"); }

private:
    std::vector<std::string>& log_;
    std::string name_;
};

// Shows a 400 × 300 window with a Recorder as root and then clears the log, so a test's log holds
// only what its own steps cause. log is declared before root because members are built in
// declaration order, and root's constructor binds a reference to log.
struct Shown {
    Window window{{400, 300}};
    std::vector<std::string> log;
    std::shared_ptr<Recorder> root = std::make_shared<Recorder>(log, "root");
    Shown() {
        window.setRootViewController(root);
        window.makeKeyAndVisible();
        log.clear();
    }
};

// Presenting first from root and then second from first stacks them. A single dismiss called on
// root tears down the whole chain, innermost first.
TEST(Presentation, AChainAppearsOverTheRootAndLeavesInnermostFirst) {
    Shown s;
    auto first = std::make_shared<Recorder>(s.log, "first");
    auto second = std::make_shared<Recorder>(s.log, "second");
    bool completed = false;
    // The completion is expected to have run by the time present returns, even though animated is
    // true.
    ASSERT_TRUE(s.root->present(first, true, [&] { completed = true; }));
    EXPECT_TRUE(completed);
    ASSERT_TRUE(first->present(second, false));
    // One layer for the root and one for each of the two presentations.
    EXPECT_EQ(s.window.layers().size(), 3u);
    EXPECT_EQ(second->presentingViewController(), first);

    // Only the top presentation takes touches.
    EXPECT_EQ(s.window.hitTest({10, 10}), second->view().get());

    s.log.clear();
    // dismiss is sent to root, not to the top controller, and it removes both presentations.
    s.root->dismiss(true);
    EXPECT_EQ(s.log, (std::vector<std::string>{"second.willDisappear", "second.didDisappear",
                                               "first.willDisappear", "first.didDisappear"}));
    EXPECT_EQ(s.window.layers().size(), 1u);
    EXPECT_EQ(first->view()->window(), nullptr);
    // Dismissal also clears the link from second back to its presenter.
    EXPECT_EQ(second->presentingViewController(), nullptr);
}

TEST(Presentation, PresentingIsRefusedOutsideAWindowOrOverAnotherPresentation) {
    Shown s;
    auto loose = std::make_shared<ViewController>();
    bool completed = false;
    // loose is in no window, so present is refused and the completion must never run.
    EXPECT_FALSE(loose->present(std::make_shared<ViewController>(), true, [&] { completed = true; }));
    EXPECT_FALSE(completed);

    ASSERT_TRUE(s.root->present(std::make_shared<ViewController>(), true));
    // root already presents a controller, so a second present from root is refused. A further
    // screen would have to come from the presented one, as in the chain test.
    EXPECT_FALSE(s.root->present(std::make_shared<ViewController>(), true, [&] { completed = true; }));
    EXPECT_FALSE(completed);
}

// choose takes an action by index or by title. It returns false when the alert is not presented,
// the index is out of range or no title matches. On success it dismisses before running the
// handler, so the handler sees root with nothing presented.
TEST(Alerts, ChoosingDismissesFirstThenRunsTheHandler) {
    Shown s;
    auto alert = AlertController::create("标题", "说明");
    bool stillPresentedInHandler = true;
    int cancelled = 0;
    alert->addAction({"好", AlertActionStyle::normal,
                      [&] { stillPresentedInHandler = s.root->presentedViewController() != nullptr; }});
    alert->addAction({"取消", AlertActionStyle::cancel, [&] { ++cancelled; }});

    EXPECT_FALSE(alert->choose(0)) << "not presented yet";
    ASSERT_TRUE(s.root->present(alert, true));
    // Only two actions exist, so index 5 is out of range.
    EXPECT_FALSE(alert->choose(5));
    EXPECT_FALSE(alert->choose("没有"));
    ASSERT_TRUE(alert->choose("好"));
    EXPECT_FALSE(stillPresentedInHandler);
    EXPECT_EQ(s.root->presentedViewController(), nullptr);
    // Once the alert is dismissed even the valid index 1 is refused, which is why the cancel
    // handler never ran.
    EXPECT_FALSE(alert->choose(1)) << "gone";
    EXPECT_EQ(cancelled, 0);
}

TEST(Alerts, TheButtonsOnTheCardChooseTheirActions) {
    Shown s;
    auto alert = AlertController::create("连接信息", "状态：未连接");
    std::vector<std::string> chosen;
    alert->addAction({"显示连接信息", AlertActionStyle::normal, [&] { chosen.push_back("show"); }});
    alert->addAction({"关闭", AlertActionStyle::cancel, [&] { chosen.push_back("close"); }});
    ASSERT_TRUE(s.root->present(alert, true));
    // Layout must run first so the card and its buttons have frames for the taps to hit.
    s.window.layoutIfNeeded();

    // A tap beside the card of an alert does nothing.
    s.window.tap({2, 2});
    // Unlike an action sheet, an alert ignores a tap outside its card and stays presented.
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(s.root->presentedViewController(), alert);

    // The last button sits at the bottom of the card.
    View* card = alert->view()->subviews().front().get();
    // tap takes window points, so the card's bounds are converted out of its own space.
    const Rect frame = card->rectToWindow(card->bounds());
    // Ten points above the card's bottom edge, at its horizontal centre. This lands on "关闭", the
    // cancel action added last.
    s.window.tap({frame.midX(), frame.maxY() - 10});
    EXPECT_EQ(chosen, (std::vector<std::string>{"close"}));
    EXPECT_EQ(s.root->presentedViewController(), nullptr);
}

TEST(Alerts, ATouchBesideAnActionSheetActsAsItsCancelAction) {
    Shown s;
    // The source spans x 300–380 and y 20–60 near the window's right edge, so the card has to be
    // pushed left to fit.
    auto source = std::make_shared<View>(Rect{300, 20, 80, 40});
    s.root->view()->addSubview(source);
    auto sheet = AlertController::create("画面适配", std::nullopt, AlertController::Style::actionSheet);
    int cancelled = 0;
    sheet->addAction({"保持比例", AlertActionStyle::normal, {}});
    sheet->addAction({"取消", AlertActionStyle::cancel, [&] { ++cancelled; }});
    // The source pairs a view with a rectangle in that view's own bounds.
    sheet->popoverSource = {source, source->bounds()};
    ASSERT_TRUE(s.root->present(sheet, true));
    s.window.layoutIfNeeded();

    // The card hangs below its source and stays inside the window.
    const View* card = sheet->view()->subviews().front().get();
    const Rect frame = card->rectToWindow(card->bounds());
    EXPECT_GE(frame.minY(), source->frame().maxY());
    // The right edge keeps a 12-point margin inside the 400-point window. The 1e-9 absorbs
    // floating-point rounding.
    EXPECT_LE(frame.maxX(), 400 - 12 + 1e-9);

    // A point near the bottom-left, away from a card that hangs below a source at the top right.
    s.window.tap({10, 290});
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(s.root->presentedViewController(), nullptr);
}

// A move between states posts every notification on the way. For example, active to background
// passes through inactive, so it posts willResignActive and then didEnterBackground. Staying in
// the same state posts nothing.
TEST(ApplicationLifeCycle, EachMovePostsTheNotificationsOnTheWay) {
    using S = ApplicationState;
    using E = ApplicationEvent;
    struct Case {
        S from;
        S to;
        std::vector<E> posted;
    };
    const Case cases[] = {
        {S::active, S::inactive, {E::willResignActive}},
        {S::active, S::background, {E::willResignActive, E::didEnterBackground}},
        {S::inactive, S::active, {E::didBecomeActive}},
        {S::inactive, S::background, {E::didEnterBackground}},
        {S::background, S::inactive, {E::willEnterForeground}},
        {S::background, S::active, {E::willEnterForeground, E::didBecomeActive}},
        {S::active, S::active, {}},
    };
    for (const auto& c : cases) {
        // Labels each case as from × 10 + to, using the enums' underlying values.
        SCOPED_TRACE(int(c.from) * 10 + int(c.to));
        Application application(c.from);
        std::vector<E> seen;
        std::vector<S> statesSeen;
        // The subscriptions are kept alive through the transition. The next test shows that a
        // reset subscription hears nothing.
        std::vector<Application::Subscription> subscriptions;
        for (E e : {E::willResignActive, E::didEnterBackground, E::willEnterForeground, E::didBecomeActive}) {
            // e is captured by value so each observer records its own event, while the logs and
            // application are shared by reference.
            subscriptions.push_back(application.observe(e, [&, e] {
                seen.push_back(e);
                statesSeen.push_back(application.state());
            }));
        }
        application.transition(c.to);
        EXPECT_EQ(seen, c.posted);
        EXPECT_EQ(application.state(), c.to);
        // Each observer already sees the state its notification announces.
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // The state each notification should already show. willResignActive and
            // willEnterForeground both see inactive; for example, background to active gives
            // inactive, then active.
            const S expected = seen[i] == E::willResignActive      ? S::inactive
                               : seen[i] == E::didEnterBackground  ? S::background
                               : seen[i] == E::willEnterForeground ? S::inactive
                                                                   : S::active;
            EXPECT_EQ(statesSeen[i], expected);
        }
    }
}

TEST(ApplicationLifeCycle, DroppedSubscriptionsHearNothing) {
    Application application(ApplicationState::active);
    int first = 0;
    int second = 0;
    // later is declared before early's observer so that observer can capture it by reference and
    // drop it.
    Application::Subscription later;
    auto early = application.observe(ApplicationEvent::willResignActive, [&] {
        ++first;
        // early was registered first, and the test expects it to run first. Its reset of later
        // keeps later's observer from running in this same delivery, so second stays 0.
        later.reset();  // an observer may drop another one mid-notification
    });
    later = application.observe(ApplicationEvent::willResignActive, [&] { ++second; });
    application.transition(ApplicationState::inactive);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    early.reset();
    // Moving back and forth fires willResignActive again, but early was dropped, so first stays at
    // 1.
    application.transition(ApplicationState::active);
    application.transition(ApplicationState::inactive);
    EXPECT_EQ(first, 1);

    int changes = 0;
    auto motion = application.observe(ApplicationEvent::reduceMotionStatusDidChange, [&] { ++changes; });
    application.setReduceMotionEnabled(true);
    // Setting the same value again is no change, so only one notification is posted.
    application.setReduceMotionEnabled(true);
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace slate::ui
