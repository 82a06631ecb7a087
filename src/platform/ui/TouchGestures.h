#pragma once
// Finger gestures of the UI model for a view that owns them: a finger count
// for every sequence, tap, long press (one finger held still), pan (one or
// two fingers) and pinch. They arbitrate the usual way: the first gesture
// to begin wins the touches, except that pan and pinch may run together; a
// tap fails once a long press or pan has begun. Each gesture asks
// `shouldBegin` when it is about to begin and may be switched off;
// switching one off cancels it when it runs. Thresholds are settings.
//
// Native pointer: while `pointerEnabled`, mouse and trackpad touches go to
// the button callback only (never to the finger gestures), hover moves and
// scrolls to their own callbacks.
//
// Timing: a long press is counted from the time stamp of the sequence's
// first touch. Input can be read well after it happened (a busy machine,
// a window queue still presenting a picture), so the press and its first
// move may arrive together: a move, lift or second finger stamped past the
// long-press time finds the long press begun before it. The timer covers a
// finger that stays still, armed for what remains of the time.
//
// Main queue only; the long-press timer runs on `queue`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/ui/View.h"

namespace slate::ui {

enum class GestureState { began, changed, ended, cancelled, failed };
enum class Gesture { tap, longPress, pan, pinch };

struct GestureSettings {
    double tapMovement = 10;          // points a tap may move
    double longPressDuration = 0.45;  // seconds
    double longPressMovement = 12;    // points a long press may move before it begins
    double panThreshold = 10;         // points before a pan begins
    double pinchThreshold = 0.05;     // relative change of the finger distance
    int panMaximumTouches = 2;
};

class TouchGestures {
public:
    // `view` owns these gestures and converts their locations; `queue`
    // runs the long-press timer.
    TouchGestures(View& view, DispatchQueue& queue, GestureSettings settings = {});
    virtual ~TouchGestures() = default;
    TouchGestures(const TouchGestures&) = delete;
    TouchGestures& operator=(const TouchGestures&) = delete;

    // ---- delegate hooks ----
    // Whether the finger and pointer gestures take touches at all.
    std::function<bool()> shouldReceive;
    std::function<bool(Gesture)> shouldBegin;

    // ---- gestures (locations in the canvas's coordinates) ----
    // Direct touches only: the number of fingers down, and whether this
    // call reports fingers going down.
    std::function<void(int count, bool began)> onFingerCount;
    std::function<void()> onFingerCancel;
    std::function<void(Point location)> onTap;
    std::function<void(GestureState, Point location)> onLongPress;
    // `translation`: the movement since the previous call.
    std::function<void(GestureState, Point location, Point translation, int touches)> onPan;
    // `scale`: the change of the finger distance since the previous call.
    std::function<void(GestureState, double scale, Point location)> onPinch;

    // ---- native pointer ----
    std::function<void(Point location, std::uint32_t mask, bool cancelled)> onPointerButtons;
    std::function<void(GestureState, Point location)> onHover;
    // Wheel or trackpad scroll; `delta` in points. Delivered whether or not
    // the native pointer is enabled (the screen decides what it means).
    std::function<void(Point location, Point delta)> onScroll;

    bool pointerEnabled = false;
    bool isLongPressEnabled() const { return longPressEnabled_; }
    void setLongPressEnabled(bool enabled);
    bool isPanEnabled() const { return panEnabled_; }
    void setPanEnabled(bool enabled);
    // Cancels every finger gesture in flight; the touches still down are
    // ignored by them until they lift.
    void cancelFingerGestures();
    // Ends a pointer press in flight with the cancellation call.
    void cancelPointer();
    const GestureSettings& settings() const { return settings_; }

    // The owning view's touches and pointer events.
    void gesturesTouchesBegan(const std::vector<Touch>& touches);
    void gesturesTouchesMoved(const std::vector<Touch>& touches);
    void gesturesTouchesEnded(const std::vector<Touch>& touches);
    void gesturesTouchesCancelled(const std::vector<Touch>& touches);
    bool gesturesHandlePointer(const PointerEvent& event);

private:
    enum class Phase { possible, running, done };  // done: ended, failed or cancelled

    struct Finger {
        Point start;    // canvas points
        Point current;  // canvas points
        bool direct = true;
    };

    bool receives();
    bool mayBegin(Gesture gesture);
    Point centroid() const;
    double spread() const;
    void rebase();
    void longPressFired(std::uint64_t generation);
    // A touch of the sequence stamped `timestamp` arrived: if the finger was
    // held past the long-press time by then, the long press begins first.
    void longPressDueBy(double timestamp);
    void endSequenceIfIdle();
    void cancelGesture(Phase& phase, Gesture gesture);

    View& view_;            // owns these gestures
    DispatchQueue& queue_;  // the main queue; outlives every view
    // Expires with the gestures, so a pending long-press timer finds them gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    GestureSettings settings_;

    // Finger gestures: the touches they track (direct, or pointer touches
    // while the native pointer is off).
    std::map<std::uint64_t, Finger> fingers_;
    int directDown_ = 0;
    Phase tap_ = Phase::done;
    Phase longPress_ = Phase::done;
    Phase pan_ = Phase::done;
    Phase pinch_ = Phase::done;
    bool longPressEnabled_ = true;
    bool panEnabled_ = true;
    std::uint64_t longPressGeneration_ = 0;
    // Time stamp of the sequence's first touch; 0: not known.
    double sequenceStamp_ = 0;
    Point panLast_;         // centroid of the previous pan step
    double pinchLast_ = 0;  // finger distance of the previous pinch step
    double pinchStart_ = 0;
    // Pointer press in flight (native pointer on).
    std::optional<std::uint64_t> pointerTouch_;
};

}  // namespace slate::ui
