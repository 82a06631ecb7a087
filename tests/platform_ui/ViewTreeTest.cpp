// The view model: geometry through transforms, hit-testing, the tree, the
// layout pass and event delivery.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {
namespace {

// Each coordinate is compared within 1e-9 rather than exactly, because points mapped through scale
// transforms and their inverses are computed in doubles.
void expectPoint(Point actual, Point expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

// Records the touches that reach it.
class TouchLog final : public View {
public:
    // Entries are kept in arrival order; "began@" and "ended@" entries carry the touch position in
    // this view's own coordinates.
    std::vector<std::string> seen;
    void touchesBegan(const std::vector<Touch>& t) override { seen.push_back("began@" + where(t)); }
    void touchesMoved(const std::vector<Touch>&) override { seen.push_back("moved"); }
    void touchesEnded(const std::vector<Touch>& t) override { seen.push_back("ended@" + where(t)); }
    void touchesCancelled(const std::vector<Touch>&) override { seen.push_back("cancelled"); }

private:
    std::string where(const std::vector<Touch>& t) const {
        // Only the first touch of the batch is reported. Its window location is mapped into this
        // view and rounded to whole points, so a touch at window x 150 on a view framed at x 100
        // reads as 50.
        const Point p = pointFromWindow(t.front().location);
        return std::to_string(int(std::lround(p.x))) + "," + std::to_string(int(std::lround(p.y)));
    }
};

TEST(ViewGeometry, ScaledAndMovedViewsMapPointsBothWays) {
    auto parent = std::make_shared<View>(Rect{100, 50, 400, 300});
    auto child = std::make_shared<View>(Rect{0, 0, 200, 100});
    parent->addSubview(child);
    // Doubled about its centre (100, 50): its frame grows around that centre.
    child->setTransform(AffineTransform::scale(2, 2));
    // The child's centre (100, 50) stays fixed while its 200 x 100 size doubles to 400 x 200, so
    // the frame's origin moves back by half the growth, to (-100, -50).
    EXPECT_EQ(child->frame(), (Rect{-100, -50, 400, 200}));

    // The child's origin lies at (-100, -50) in the parent, (0, 0) in the window.
    expectPoint(child->pointToWindow({0, 0}), {0, 0});
    // Child point (10, 5) is scaled to (20, 10) from the child's origin, and that origin sits at
    // window (0, 0), so the window point is also (20, 10).
    expectPoint(child->pointToWindow({10, 5}), {20, 10});
    // This is the inverse of the mapping above: window (300, 150) divided by the scale of 2 gives
    // (150, 75).
    expectPoint(child->pointFromWindow({300, 150}), {150, 75});

    // A zero scale has no inverse: mapping back gives the origin, not NaN.
    child->setTransform(AffineTransform::scale(0, 1));
    // A zero x scale makes the transform singular, so mapping back from the window yields (0, 0)
    // instead of NaN.
    expectPoint(child->pointFromWindow({300, 150}), {0, 0});
}

TEST(ViewGeometry, SettingTheFrameKeepsTheTransformApartFromTheSize) {
    View view(Rect{10, 20, 30, 40});
    // The centre is the origin plus half the size: (10 + 15, 20 + 20) = (25, 40). Bounds keep that
    // size with a zero origin.
    EXPECT_EQ(view.center(), (Point{25, 40}));
    EXPECT_EQ(view.bounds(), (Rect{0, 0, 30, 40}));
    view.setTransform(AffineTransform::translation(5, 0));
    // A 5-point translation shifts the reported frame to x 15 while the size stays 30 x 40.
    EXPECT_EQ(view.frame(), (Rect{15, 20, 30, 40}));
}

TEST(ViewTree, HitTestingFindsTheFrontMostInteractiveView) {
    auto root = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto back = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto front = std::make_shared<View>(Rect{50, 0, 50, 100});
    root->addSubview(back);
    root->addSubview(front);
    // Front was added last, so it sits on top and wins at x 75 inside its span of 50 to 100. Back
    // is the only view at x 25.
    EXPECT_EQ(root->hitTest({75, 10}), front.get());
    EXPECT_EQ(root->hitTest({25, 10}), back.get());

    struct Case {
        const char* what;
        std::function<void()> change;
        View* expected;
    };
    // Each change on its own must make front unhittable, so the same point falls through to back.
    const Case cases[] = {
        {"hidden", [&] { front->setHidden(true); }, back.get()},
        {"transparent", [&] { front->setAlpha(0.005); }, back.get()},
        {"not interactive", [&] { front->setUserInteractionEnabled(false); }, back.get()},
        {"moved away",
         [&] {
             // The new span of 80 to 100 no longer contains x 75.
             front->setFrame({80, 0, 20, 100});
         },
         back.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one front view, so it is restored to visible, opaque, interactive and in
        // place before each change; otherwise one case's change would leak into the next.
        front->setHidden(false);
        front->setAlpha(1);
        front->setUserInteractionEnabled(true);
        front->setFrame({50, 0, 50, 100});
        c.change();
        EXPECT_EQ(root->hitTest({75, 10}), c.expected);
    }
    // Outside its superview a subview that sticks out is not hit.
    front->setFrame({50, 0, 100, 100});
    // Front now reaches x 150, past root's width of 100. The point at x 120 lies inside front but
    // outside root, and nothing is returned.
    EXPECT_EQ(root->hitTest({120, 10}), nullptr);
}

TEST(ViewTree, OrderingAndMovingSubviews) {
    auto root = std::make_shared<View>();
    auto a = std::make_shared<View>();
    auto b = std::make_shared<View>();
    auto c = std::make_shared<View>();
    root->addSubview(a);
    root->addSubview(b);
    // Inserting c above a places it directly after a in the list, which is back-to-front order:
    // {a, c, b}.
    root->insertSubviewAbove(c, a.get());
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{a, c, b}));
    // Bringing a to the front moves it to the end of the list.
    root->bringSubviewToFront(a.get());
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{c, b, a}));
    // Adding a view that is already here moves it, never duplicates it.
    root->addSubview(c);
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{b, a, c}));

    auto other = std::make_shared<View>();
    // Adding a to another parent detaches it from root first, so a has exactly one superview.
    other->addSubview(a);
    EXPECT_EQ(a->superview(), other.get());
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{b, c}));
    a->removeFromSuperview();
    EXPECT_EQ(a->superview(), nullptr);
    EXPECT_TRUE(other->subviews().empty());
}

TEST(ViewTree, AFlexibleViewFollowsItsSuperviewsSize) {
    auto parent = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto child = std::make_shared<View>(Rect{10, 10, 80, 80});
    child->setFlexibleSize(true);
    parent->addSubview(child);
    parent->setFrame({0, 0, 200, 150});
    // The child keeps its 10-point margins: its width grows by the parent's 100 to 180 and its
    // height by 50 to 130, while its origin stays at (10, 10).
    EXPECT_EQ(child->frame(), (Rect{10, 10, 180, 130}));
}

// Counts its layout calls and the order of the controller's hooks.
class LayoutProbe final : public ViewController {
public:
    std::vector<std::string> calls;
    void viewWillLayoutSubviews() override { calls.push_back("will"); }
    void viewDidLayoutSubviews() override { calls.push_back("did"); }
    void viewDidLoad() override { calls.push_back("load"); }
    void viewWillAppear(bool) override { calls.push_back("willAppear"); }
    void viewDidAppear(bool) override { calls.push_back("didAppear"); }
};

TEST(ViewTree, TheLayoutPassRunsWhenMarkedAndTellsTheController) {
    Window window({320, 200}, 2);
    auto controller = std::make_shared<LayoutProbe>();
    window.setRootViewController(controller);
    // Setting the root controller only loads its view. The appearance callbacks wait for the
    // window to be shown.
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"load"}));
    window.makeKeyAndVisible();
    EXPECT_EQ(controller->calls,
              (std::vector<std::string>{"load", "willAppear", "will", "did", "didAppear"}));
    // The root view fills the window in points; the scale of 2 is kept on the screen, not applied
    // to the frame.
    EXPECT_EQ(controller->view()->frame(), (Rect{0, 0, 320, 200}));
    EXPECT_EQ(window.screen()->scale, 2);

    controller->calls.clear();
    // No size or flag has changed, so this pass must not call the controller at all.
    window.layoutIfNeeded();
    EXPECT_TRUE(controller->calls.empty()) << "nothing changed";
    // Resizing the window marks layout as needed, so the next layoutIfNeeded runs the pass once.
    window.setSize({400, 200});
    window.layoutIfNeeded();
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"will", "did"}));
}

TEST(WindowEvents, ATouchStaysWithTheViewItBeganOn) {
    Window window({200, 100});
    auto controller = std::make_shared<ViewController>();
    window.setRootViewController(controller);
    window.makeKeyAndVisible();
    auto left = std::make_shared<TouchLog>();
    auto right = std::make_shared<TouchLog>();
    left->setFrame({0, 0, 100, 100});
    right->setFrame({100, 0, 100, 100});
    controller->view()->addSubview(left);
    controller->view()->addSubview(right);

    window.sendTouch({1, TouchPhase::began, {20, 30}, TouchType::direct, 0, 0});
    // The touch moves over right, but it stays with left, where it began. Its end is reported in
    // left's coordinates, which match the window's because left sits at the origin.
    window.sendTouch({1, TouchPhase::moved, {150, 30}, TouchType::direct, 0, 0});
    window.sendTouch({1, TouchPhase::ended, {150, 30}, TouchType::direct, 0, 0});
    EXPECT_EQ(left->seen, (std::vector<std::string>{"began@20,30", "moved", "ended@150,30"}));
    EXPECT_TRUE(right->seen.empty());

    // A view that leaves the window hears nothing more of its touch.
    window.sendTouch({2, TouchPhase::began, {150, 30}, TouchType::direct, 0, 0});
    // Removing the view while touch 2 is still down means its end is never delivered to that view.
    right->removeFromSuperview();
    window.sendTouch({2, TouchPhase::ended, {150, 30}, TouchType::direct, 0, 0});
    EXPECT_EQ(right->seen, (std::vector<std::string>{"began@50,30"}));

    // A pointer touch with the primary button is routed like a finger touch, so cancelAllTouches
    // reaches left with a cancel.
    window.sendTouch({3, TouchPhase::began, {20, 30}, TouchType::indirectPointer, kPrimaryButton, 0});
    window.cancelAllTouches();
    EXPECT_EQ(left->seen.back(), "cancelled");
}

TEST(WindowEvents, AButtonActsOnlyOnATouchThatEndsInsideIt) {
    Window window({200, 100});
    auto controller = std::make_shared<ViewController>();
    window.setRootViewController(controller);
    window.makeKeyAndVisible();
    auto beneath = std::make_shared<TouchLog>();
    beneath->setFrame({0, 0, 200, 100});
    controller->view()->addSubview(beneath);
    auto button = std::make_shared<Button>();
    button->setFrame({0, 0, 100, 50});
    beneath->addSubview(button);
    int pressed = 0;
    button->addAction(ControlEvent::touchUpInside, [&] { ++pressed; });

    window.tap({50, 25});
    EXPECT_EQ(pressed, 1);

    window.sendTouch({7, TouchPhase::began, {50, 25}, TouchType::direct, 0, 0});
    EXPECT_TRUE(button->isHighlighted());
    // Dragging outside the button's 100 x 50 frame drops the highlight while the touch is still
    // down.
    window.sendTouch({7, TouchPhase::moved, {150, 80}, TouchType::direct, 0, 0});
    EXPECT_FALSE(button->isHighlighted());
    window.sendTouch({7, TouchPhase::ended, {150, 80}, TouchType::direct, 0, 0});
    EXPECT_EQ(pressed, 1) << "released outside";

    window.sendTouch({8, TouchPhase::began, {50, 25}, TouchType::direct, 0, 0});
    // A cancelled touch ends the press without firing touchUpInside.
    window.sendTouch({8, TouchPhase::cancelled, {50, 25}, TouchType::direct, 0, 0});
    EXPECT_EQ(pressed, 1) << "cancelled";

    // A disabled button lets the touch through to the view beneath.
    button->setEnabled(false);
    EXPECT_EQ(button->state(), ControlState::disabled);
    window.tap({50, 25});
    EXPECT_EQ(pressed, 1);
    // With the button disabled, hit-testing passes it over, so beneath, which sits at the window
    // origin, gets the whole tap.
    EXPECT_EQ(beneath->seen.back(), "ended@50,25");
}

// Takes keys and text while it is the first responder.
class Field final : public View {
public:
    std::vector<std::string> got;
    // Returning true allows becomeFirstResponder to succeed; without this the window would keep no
    // first responder for the field.
    bool canBecomeFirstResponder() const override { return true; }
    bool handleKey(const KeyEvent& key) override {
        got.push_back("key:" + std::to_string(int(key.key)));
        return true;
    }
    bool handleText(const TextEvent& text) override {
        // Commit events are recorded as "text:" and composition events as "compose:", so the test
        // can tell composed text from committed text.
        got.push_back((text.kind == TextEvent::Kind::commit ? "text:" : "compose:") + text.text);
        return true;
    }
};

TEST(WindowEvents, KeysAndTextGoToTheFirstResponderWhileItIsShown) {
    Window window({200, 100});
    auto controller = std::make_shared<ViewController>();
    window.setRootViewController(controller);
    window.makeKeyAndVisible();
    auto field = std::make_shared<Field>();
    controller->view()->addSubview(field);

    // sendText returns false when no first responder takes the event.
    EXPECT_FALSE(window.sendText({TextEvent::Kind::commit, "a", 0})) << "no first responder yet";
    ASSERT_TRUE(field->becomeFirstResponder());
    EXPECT_TRUE(window.sendText({TextEvent::Kind::composition, "ni", 2}));
    EXPECT_TRUE(window.sendText({TextEvent::Kind::commit, "你", 0}));
    // A key event reaches the same first responder as text does, and sendKey reports true because
    // handleKey accepted it.
    EXPECT_TRUE(window.sendKey({Key::backspace, "", 0, true, false}));
    EXPECT_EQ(field->got, (std::vector<std::string>{"compose:ni", "text:你",
                                                    "key:" + std::to_string(int(Key::backspace))}));

    // Leaving the window gives up the keyboard.
    field->removeFromSuperview();
    // Removal from the window clears the first responder, and later keys report false because
    // nobody handles them.
    EXPECT_EQ(window.firstResponder(), nullptr);
    EXPECT_FALSE(window.sendKey({Key::returnKey, "", 0, true, false}));
}

}  // namespace
}  // namespace slate::ui
