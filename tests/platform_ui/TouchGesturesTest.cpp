// The UI model's finger gestures on a view in a window: which gesture a
// touch stream turns into (the first to begin wins; pan and pinch run
// together), with the thresholds taken from the settings and the
// long-press time on a virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/TouchGestures.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

namespace slate::test {
namespace {

using ui::GestureState;

class GestureView final : public ui::View, public ui::TouchGestures {
public:
    GestureView(DispatchQueue& queue, ui::GestureSettings settings) : TouchGestures(*this, queue, settings) {}
    void touchesBegan(const std::vector<ui::Touch>& t) override { gesturesTouchesBegan(t); }
    void touchesMoved(const std::vector<ui::Touch>& t) override { gesturesTouchesMoved(t); }
    void touchesEnded(const std::vector<ui::Touch>& t) override { gesturesTouchesEnded(t); }
    void touchesCancelled(const std::vector<ui::Touch>& t) override { gesturesTouchesCancelled(t); }
};

const char* name(GestureState s) {
    switch (s) {
        case GestureState::began:
            return "began";
        case GestureState::changed:
            return "changed";
        case GestureState::ended:
            return "ended";
        case GestureState::cancelled:
            return "cancelled";
        case GestureState::failed:
            return "failed";
    }
    return "?";
}

struct Rig {
    VirtualTime time;
    ui::Window window{{400, 400}};
    std::shared_ptr<GestureView> view;
    std::vector<std::string> log;

    explicit Rig(ui::GestureSettings settings = {}) {
        auto root = std::make_shared<ui::ViewController>();
        view = std::make_shared<GestureView>(time.queue, settings);
        root->view()->addSubview(view);
        view->setFrame({0, 0, 400, 400});
        window.setRootViewController(root);
        window.makeKeyAndVisible();
        view->onTap = [this](ui::Point) { log.push_back("tap"); };
        view->onLongPress = [this](GestureState s, ui::Point) {
            log.push_back(std::string("long ") + name(s));
        };
        view->onPan = [this](GestureState s, ui::Point, ui::Point, int n) {
            log.push_back(std::string("pan ") + name(s) + " " + std::to_string(n));
        };
        view->onPinch = [this](GestureState s, double, ui::Point) {
            log.push_back(std::string("pinch ") + name(s));
        };
        view->onFingerCount = [this](int n, bool began) {
            log.push_back("count " + std::to_string(n) + (began ? "+" : "-"));
        };
    }
    void touch(std::uint64_t id, ui::TouchPhase phase, ui::Point at) {
        window.sendTouch({id, phase, at, ui::TouchType::direct, 0, time.now()});
    }
    void touch(std::uint64_t id, ui::TouchPhase phase, ui::Point at, double stamp) {
        window.sendTouch({id, phase, at, ui::TouchType::direct, 0, stamp});
    }
};

using Log = std::vector<std::string>;

TEST(TouchGestures, EachTouchStreamBecomesTheGestureThatBeginsFirst) {
    using P = ui::TouchPhase;
    {
        Rig rig;  // a still touch lifted early: a tap
        rig.touch(1, P::began, {100, 100});
        rig.time.advance(0.2);
        rig.touch(1, P::ended, {104, 100});
        EXPECT_EQ(rig.log, (Log{"count 1+", "tap", "count 0-"}));
    }
    {
        Rig rig;  // held past the long-press time: no tap
        rig.touch(1, P::began, {100, 100});
        rig.time.advance(0.5);
        rig.touch(1, P::moved, {150, 100});  // a running long press does not turn into a pan
        rig.touch(1, P::ended, {150, 100});
        EXPECT_EQ(rig.log, (Log{"count 1+", "long began", "long changed", "long ended", "count 0-"}));
    }
    {
        Rig rig;  // moved before the long press: a pan, and neither tap nor long press
        rig.touch(1, P::began, {100, 100});
        rig.touch(1, P::moved, {120, 100});
        rig.time.advance(1);
        rig.touch(1, P::moved, {140, 100});
        rig.touch(1, P::ended, {140, 100});
        EXPECT_EQ(rig.log, (Log{"count 1+", "pan began 1", "pan changed 1", "pan ended 0", "count 0-"}));
    }
    {
        Rig rig;  // two fingers spreading: pan and pinch together
        rig.touch(1, P::began, {100, 100});
        rig.touch(2, P::began, {200, 100});
        rig.touch(2, P::moved, {260, 100});
        rig.touch(2, P::moved, {300, 100});
        rig.touch(1, P::ended, {100, 100});
        rig.touch(2, P::ended, {300, 100});
        EXPECT_EQ(rig.log, (Log{"count 1+", "count 2+", "pan began 2", "pinch began", "pan changed 2",
                                "pinch changed", "pinch ended", "count 1-", "pan ended 0", "count 0-"}));
    }
}

TEST(TouchGesturesSettings, ThresholdsComeFromTheSettingsAndAGestureMayBeRefused) {
    using P = ui::TouchPhase;
    ui::GestureSettings settings;
    settings.longPressDuration = 1;
    settings.tapMovement = 30;
    settings.panThreshold = 40;
    Rig rig(settings);
    rig.touch(1, P::began, {100, 100});
    rig.time.advance(0.8);
    rig.touch(1, P::moved, {125, 100});  // within the 30-point tap and 40-point pan allowances
    rig.touch(1, P::ended, {125, 100});
    EXPECT_EQ(rig.log, (Log{"count 1+", "tap", "count 0-"}));

    rig.log.clear();
    rig.view->shouldBegin = [](ui::Gesture g) { return g != ui::Gesture::longPress; };
    rig.touch(2, P::began, {100, 100});
    rig.time.advance(2);
    rig.touch(2, P::ended, {100, 100});
    EXPECT_EQ(rig.log, (Log{"count 1+", "tap", "count 0-"})) << "a refused long press leaves the tap";
}

// A busy window reads input late, and then several touches at once: each
// touch is placed by its own time stamp, so the gesture is the one the
// user made, whenever it is read.
TEST(TouchGestures, TouchesReadLateAreTimedByTheirOwnStamps) {
    using P = ui::TouchPhase;
    struct Step {
        P phase;
        ui::Point at;
        double stamp;  // seconds after the press
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double readAfter;  // seconds after the press, all steps at once
        Log expected;
    };
    const Case cases[] = {
        {"held 1.2 s, then dragged",
         {{P::began, {100, 100}, 0},
          {P::moved, {160, 100}, 1.2},
          {P::moved, {220, 100}, 1.3},
          {P::ended, {220, 100}, 1.4}},
         1.5,
         {"count 1+", "long began", "long changed", "long changed", "long ended", "count 0-"}},
        {"held 1.2 s and lifted",
         {{P::began, {100, 100}, 0}, {P::ended, {100, 100}, 1.2}},
         1.5,
         {"count 1+", "long began", "long ended", "count 0-"}},
        {"dragged at once",
         {{P::began, {100, 100}, 0},
          {P::moved, {160, 100}, 0.1},
          {P::moved, {220, 100}, 0.2},
          {P::ended, {220, 100}, 0.3}},
         1.5,
         {"count 1+", "pan began 1", "pan changed 1", "pan ended 0", "count 0-"}},
        {"tapped",
         {{P::began, {100, 100}, 0}, {P::ended, {102, 100}, 0.2}},
         1.5,
         {"count 1+", "tap", "count 0-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const double pressed = rig.time.now();
        rig.time.advance(c.readAfter);
        for (const Step& step : c.steps) rig.touch(1, step.phase, step.at, pressed + step.stamp);
        // The long-press timer of a sequence already over changes nothing.
        rig.time.advance(1);
        EXPECT_EQ(rig.log, c.expected);
    }
}

// A press read late and then held: the long press begins once the
// long-press time has passed since the press, not since it was read.
TEST(TouchGestures, ALongPressCountsFromThePressNotFromItsReading) {
    using P = ui::TouchPhase;
    Rig rig;
    const double pressed = rig.time.now();
    rig.time.advance(0.3);
    rig.touch(1, P::began, {100, 100}, pressed);
    rig.time.advance(0.2);
    EXPECT_EQ(rig.log, (Log{"count 1+", "long began"}));
}

}  // namespace
}  // namespace slate::test
