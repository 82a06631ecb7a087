// The waiting view's layout and when its badge and arc move.
#include <gtest/gtest.h>

#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "screen/ConnectionWaitingView.h"
#include "screen/ScreenAssets.h"
#include "support/VirtualTime.h"

namespace slate {
namespace {

// Compares all four rect fields within 1e-9, since layout values such as 215.04 come from
// arithmetic and need not be exact.
void expectExactRect(const ui::Rect& actual, const ui::Rect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

struct Rig {
    test::VirtualTime time;
    // The aliasing shared_ptr constructor with an empty owner points at time.queue without owning
    // or freeing it, so time must outlive runtime, which the member order gives.
    ui::Runtime runtime{std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue),
                        ui::ApplicationState::active};
    ui::Window window{{1024, 768}};
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
    std::shared_ptr<ConnectionWaitingView> view;

    Rig() {
        // Assets are registered before the view is constructed, which the later check on the
        // badge's image relies on.
        registerScreenAssets(runtime.images(), 2);
        view = std::make_shared<ConnectionWaitingView>(runtime);
        window.setRootViewController(root);
        window.makeKeyAndVisible();
    }
    // Reports whether the view is animating, and fails the test unless the arc's orbit and the
    // shine's animation are both present or both absent.
    bool moving() const {
        const bool orbit = view->arc()->animation("orbit") != nullptr;
        const bool shine = view->shine()->animation("shine") != nullptr;
        EXPECT_EQ(orbit, shine);
        return orbit;
    }
};

TEST(ConnectionWaitingView, LaysTheBadgeRingAndTitleOutAroundAPointNearTheTop) {
    Rig rig;
    struct Case {
        ui::Size size;
        double cy;
    };
    // For 1024 x 768 the centre sits at 215.04, which is 0.28 of the height, but for 400 x 200 it
    // sits at 82, not 56, so no single ratio of the height gives it.
    for (const Case& c : {Case{{1024, 768}, 215.04}, Case{{400, 200}, 82}}) {
        rig.view->setFrame({0, 0, c.size.width, c.size.height});
        rig.view->layoutIfNeeded();
        const double midX = c.size.width / 2;
        expectExactRect(rig.view->badge()->frame(), {midX - 42, c.cy - 42, 84, 84});
        for (auto* ring : {rig.view->track().get(), rig.view->arc().get()}) {
            EXPECT_EQ(ring->bounds(), (ui::Rect{0, 0, 120, 120}));
            EXPECT_NEAR(ring->center().x, midX, 1e-9);
            EXPECT_NEAR(ring->center().y, c.cy, 1e-9);
            EXPECT_EQ(ring->ovalRect(), (ui::Rect{2, 2, 116, 116}));
        }
        // The title spans the width less 20 on each side and starts 72 below the centre, 12 past
        // the ring's radius of 60.
        expectExactRect(rig.view->title()->frame(), {20, c.cy + 72, c.size.width - 40, 26});
        EXPECT_EQ(rig.view->shine()->frame(), (ui::Rect{0, 0, 84, 84}));
    }
    EXPECT_EQ(rig.view->title()->text(), "请选择要连接的电脑");
    EXPECT_DOUBLE_EQ(rig.view->arc()->strokeEnd(), 0.26);
    EXPECT_FALSE(rig.view->badge()->image().empty()) << "the logo is one of the screen's assets";
}

TEST(ConnectionWaitingView, MovesOnlyWhileWaitingShownInAWindowActiveAndMotionAllowed) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> change;
        bool moving;
    };
    const Case cases[] = {
        {"all allowed", [](Rig&) {}, true},
        {"not waiting", [](Rig& r) { r.view->setWaiting(false); }, false},
        {"hidden", [](Rig& r) { r.view->setHidden(true); }, false},
        {"outside a window", [](Rig& r) { r.view->removeFromSuperview(); }, false},
        {"inactive", [](Rig& r) { r.runtime.application().transition(ui::ApplicationState::inactive); },
         false},
        {"reduce motion", [](Rig& r) { r.runtime.application().setReduceMotionEnabled(true); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Adding the view to the controller's view in the window starts the motion with no
        // refreshMotion call; each case then changes one condition and refreshes explicitly.
        rig.root->view()->addSubview(rig.view);  // moving into the window refreshes the motion
        EXPECT_TRUE(rig.moving());
        c.change(rig);
        rig.view->refreshMotion();
        EXPECT_EQ(rig.moving(), c.moving);
    }
}

TEST(ConnectionWaitingView, RunningAnimationsAreNeverRestarted) {
    Rig rig;
    rig.root->view()->addSubview(rig.view);
    // The serials are recorded so that repeated refreshMotion calls can be shown to keep the same
    // animation objects instead of replacing them.
    const auto serial = rig.view->arc()->animation("orbit")->serial;
    const auto shineSerial = rig.view->shine()->animation("shine")->serial;
    rig.view->refreshMotion();
    rig.view->refreshMotion();
    EXPECT_EQ(rig.view->arc()->animation("orbit")->serial, serial);
    EXPECT_EQ(rig.view->shine()->animation("shine")->serial, shineSerial);

    const ui::Animation& orbit = *rig.view->arc()->animation("orbit");
    EXPECT_EQ(orbit.property, ui::AnimatedProperty::rotationZ);
    // 6.283185307179586 is 2π, so the arc makes one full turn every 1.35 seconds, repeating
    // forever.
    EXPECT_DOUBLE_EQ(orbit.to, 6.283185307179586);
    EXPECT_DOUBLE_EQ(orbit.duration, 1.35);
    EXPECT_TRUE(orbit.repeatsForever);
    const ui::Animation& shine = *rig.view->shine()->animation("shine");
    EXPECT_EQ(shine.property, ui::AnimatedProperty::translationX);
    // The shine sweeps from -110 to 110, past both sides of its 84-wide frame.
    EXPECT_DOUBLE_EQ(shine.from, -110);
    EXPECT_DOUBLE_EQ(shine.to, 110);
    EXPECT_DOUBLE_EQ(shine.duration, 2.1);
    EXPECT_EQ(shine.timing, ui::AnimationTiming::easeInEaseOut);
}

TEST(ConnectionWaitingView, FollowsReduceMotionAndTheApplicationBecomingActive) {
    Rig rig;
    rig.runtime.application().setReduceMotionEnabled(true);
    rig.root->view()->addSubview(rig.view);
    EXPECT_FALSE(rig.moving());
    // Turning reduce motion off starts the motion with nothing else changed.
    rig.runtime.application().setReduceMotionEnabled(false);
    EXPECT_TRUE(rig.moving());

    // Becoming inactive needs an explicit refreshMotion before the motion stops, while becoming
    // active again restarts it with no such call.
    rig.runtime.application().transition(ui::ApplicationState::inactive);
    rig.view->refreshMotion();
    EXPECT_FALSE(rig.moving());
    rig.runtime.application().transition(ui::ApplicationState::active);
    EXPECT_TRUE(rig.moving());
}

}  // namespace
}  // namespace slate
