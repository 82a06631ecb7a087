/*
 * Turns a view's raw touches into tap, long press, pan and pinch callbacks, a count of direct
 * fingers, and pointer buttons, hover and scroll. Each gesture has a Phase that goes from possible
 * to running to done within one touch sequence. The first finger down resets the phases and arms a
 * delayed long-press check tagged with a generation number, which any cancel or sequence end bumps
 * so stale checks do nothing. A long press that begins rules out tap, pan and pinch, and a pan or
 * pinch that begins rules out tap. The shouldReceive and shouldBegin hooks can refuse touches or
 * gestures.
 */
#include "platform/ui/TouchGestures.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace slate::ui {

namespace {

double distance(Point a, Point b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

TouchGestures::TouchGestures(View& view, DispatchQueue& queue, GestureSettings settings)
    : view_(view), queue_(queue), settings_(settings) {}

bool TouchGestures::receives() {
    // The hook is copied before the call, so the call stays valid if the hook reassigns
    // shouldReceive; each handler below is copied the same way.
    auto hook = shouldReceive;
    return !hook || hook();
}

bool TouchGestures::mayBegin(Gesture gesture) {
    auto hook = shouldBegin;
    return !hook || hook(gesture);
}

Point TouchGestures::centroid() const {
    Point sum;
    for (const auto& [id, finger] : fingers_) {
        sum.x += finger.current.x;
        sum.y += finger.current.y;
    }
    // With no fingers the divisor is 1, so the unchanged sum is returned instead of dividing by
    // zero.
    const double n = fingers_.empty() ? 1 : double(fingers_.size());
    return {sum.x / n, sum.y / n};
}

double TouchGestures::spread() const {
    if (fingers_.size() < 2) return 0;
    // Only the first two fingers in the container's iteration order are measured; others are
    // ignored.
    auto it = fingers_.begin();
    const Point a = it->second.current;
    const Point b = (++it)->second.current;
    return distance(a, b);
}

// A finger joined or left: the pan continues from the new centroid without
// a jump, and the pinch measures from the new pair.
void TouchGestures::rebase() {
    panLast_ = centroid();
    // With fewer than two fingers this is 0, which keeps the pinch check in gesturesTouchesMoved
    // off until a second finger arrives.
    pinchStart_ = spread();
    pinchLast_ = pinchStart_;
}

void TouchGestures::setLongPressEnabled(bool enabled) {
    if (enabled == longPressEnabled_) return;
    longPressEnabled_ = enabled;
    if (!enabled) cancelGesture(longPress_, Gesture::longPress);
}

void TouchGestures::setPanEnabled(bool enabled) {
    if (enabled == panEnabled_) return;
    panEnabled_ = enabled;
    if (!enabled) cancelGesture(pan_, Gesture::pan);
}

void TouchGestures::cancelGesture(Phase& phase, Gesture gesture) {
    const bool running = phase == Phase::running;
    // The phase becomes done even if it was only possible, so a cancelled gesture cannot begin
    // later in this sequence. Only a running gesture gets a cancelled callback.
    phase = Phase::done;
    // Bumping the generation turns any pending long-press check into a no-op.
    if (gesture == Gesture::longPress) ++longPressGeneration_;
    if (!running) return;
    const Point at = centroid();
    switch (gesture) {
        case Gesture::tap:
            break;
        case Gesture::longPress:
            if (auto handler = onLongPress) handler(GestureState::cancelled, at);
            break;
        case Gesture::pan:
            if (auto handler = onPan) handler(GestureState::cancelled, at, {}, int(fingers_.size()));
            break;
        case Gesture::pinch:
            if (auto handler = onPinch) handler(GestureState::cancelled, 1, at);
            break;
    }
}

void TouchGestures::cancelFingerGestures() {
    cancelGesture(tap_, Gesture::tap);
    cancelGesture(longPress_, Gesture::longPress);
    cancelGesture(pan_, Gesture::pan);
    cancelGesture(pinch_, Gesture::pinch);
}

void TouchGestures::cancelPointer() {
    if (!pointerTouch_) return;
    pointerTouch_.reset();
    // The cancelled flag is reported with a zero button mask at (0, 0).
    if (auto handler = onPointerButtons) handler({0, 0}, 0, true);
}

void TouchGestures::gesturesTouchesBegan(const std::vector<Touch>& touches) {
    int directAdded = 0;
    for (const auto& touch : touches) {
        const Point at = view_.pointFromWindow(touch.location);
        const bool direct = touch.type == TouchType::direct;
        // Indirect touches become the pointer only when pointerEnabled; otherwise they are treated
        // as fingers but not counted as direct. At most one pointer touch is tracked, and further
        // indirect touches are skipped.
        if (!direct && pointerEnabled) {
            if (pointerTouch_ || !receives()) continue;
            pointerTouch_ = touch.id;
            if (auto handler = onPointerButtons) handler(at, touch.buttonMask, false);
            continue;
        }
        // Counted before shouldReceive is asked, so onFingerCount includes direct touches that the
        // hook refuses.
        if (direct) ++directAdded;
        if (!receives()) continue;
        // This is the first finger of a sequence: every gesture starts over and a fresh long-press
        // check is scheduled.
        if (fingers_.empty()) {
            tap_ = Phase::possible;
            longPress_ = longPressEnabled_ ? Phase::possible : Phase::done;
            pan_ = panEnabled_ ? Phase::possible : Phase::done;
            pinch_ = Phase::possible;
            const std::uint64_t generation = ++longPressGeneration_;
            sequenceStamp_ = touch.timestamp;
            // The time the touch already waited to be read counts.
            const double now = queue_.clock().uptime();
            // For example, with a duration of 0.5 and a touch stamped 0.1 before now, the check
            // runs after 0.4. The std::max keeps the delay from going negative.
            const double waited = touch.timestamp > 0 && now > touch.timestamp ? now - touch.timestamp : 0;
            std::weak_ptr<bool> alive = alive_;
            queue_.asyncAfter(std::max(settings_.longPressDuration - waited, 0.0), [this, alive, generation] {
                // Main queue, like the destruction of these gestures.
                if (alive.lock()) longPressFired(generation);
            });
        } else {
            // A late second touch may already be past the deadline, so the long press is resolved
            // from its timestamp before it is cancelled below.
            longPressDueBy(touch.timestamp);
            // A second touch is neither a tap nor a one-finger long press.
            tap_ = tap_ == Phase::possible ? Phase::done : tap_;
            if (longPress_ == Phase::possible) cancelGesture(longPress_, Gesture::longPress);
        }
        fingers_[touch.id] = {at, at, direct};
        rebase();
    }
    if (directAdded > 0) {
        directDown_ += directAdded;
        if (auto handler = onFingerCount) handler(directDown_, true);
    }
}

void TouchGestures::gesturesTouchesMoved(const std::vector<Touch>& touches) {
    bool moved = false;
    bool panBegan = false;
    for (const auto& touch : touches) {
        const Point at = view_.pointFromWindow(touch.location);
        if (pointerTouch_ == touch.id) {
            if (auto handler = onPointerButtons) handler(at, touch.buttonMask, false);
            continue;
        }
        // Touches never taken as fingers, such as those refused by shouldReceive, are ignored.
        if (!fingers_.count(touch.id)) continue;
        longPressDueBy(touch.timestamp);
        // Found again: the long press's handler may have cancelled the touches.
        auto it = fingers_.find(touch.id);
        if (it == fingers_.end()) continue;
        it->second.current = at;
        const double travel = distance(it->second.start, at);
        if (tap_ == Phase::possible && travel > settings_.tapMovement) tap_ = Phase::done;
        if (longPress_ == Phase::possible && travel > settings_.longPressMovement) {
            cancelGesture(longPress_, Gesture::longPress);
        }
        if (longPress_ == Phase::running) {
            if (auto handler = onLongPress) handler(GestureState::changed, at);
        }
        moved = true;
        // A pan begins when one finger travels past panThreshold from its own start, with at most
        // panMaximumTouches fingers down. A refusal from shouldBegin rules the pan out for the
        // rest of the sequence.
        if (pan_ == Phase::possible && longPress_ != Phase::running && travel > settings_.panThreshold &&
            int(fingers_.size()) <= settings_.panMaximumTouches) {
            if (mayBegin(Gesture::pan)) {
                pan_ = Phase::running;
                tap_ = Phase::done;
                if (longPress_ == Phase::possible) cancelGesture(longPress_, Gesture::longPress);
                const Point c = centroid();
                // The translation is measured from panLast_, which rebase and each step reset, so
                // the first report holds the whole movement since the last finger change.
                const Point translation{c.x - panLast_.x, c.y - panLast_.y};
                panLast_ = c;
                if (auto handler = onPan) handler(GestureState::began, c, translation, int(fingers_.size()));
                panBegan = true;  // this step is the beginning
            } else {
                pan_ = Phase::done;
            }
        }
    }
    // When no tracked finger moved, there is no pan or pinch update.
    if (!moved) return;
    // In the batch where the pan began, the began call already reported this step, so no changed
    // call follows.
    if (pan_ == Phase::running && !panBegan) {
        const Point c = centroid();
        const Point translation{c.x - panLast_.x, c.y - panLast_.y};
        panLast_ = c;
        if (auto handler = onPan) handler(GestureState::changed, c, translation, int(fingers_.size()));
    }
    // pinchStart_ > 0 avoids dividing by zero when two fingers start on the same point.
    if (fingers_.size() >= 2 && pinchStart_ > 0) {
        const double d = spread();
        if (pinch_ == Phase::possible && longPress_ != Phase::running &&
            std::abs(d / pinchStart_ - 1) > settings_.pinchThreshold) {
            if (mayBegin(Gesture::pinch)) {
                pinch_ = Phase::running;
                tap_ = Phase::done;
                pinchLast_ = d;
                if (auto handler = onPinch) handler(GestureState::began, 1, centroid());
            } else {
                pinch_ = Phase::done;
            }
        } else if (pinch_ == Phase::running && pinchLast_ > 0) {
            const double step = d / pinchLast_;
            pinchLast_ = d;
            if (auto handler = onPinch) handler(GestureState::changed, step, centroid());
        }
    }
}

void TouchGestures::longPressFired(std::uint64_t generation) {
    // The check does nothing when its generation is stale, when the long press was already
    // resolved, or when exactly one finger is not down.
    if (generation != longPressGeneration_ || longPress_ != Phase::possible || fingers_.size() != 1) return;
    if (!longPressEnabled_ || !mayBegin(Gesture::longPress)) {
        longPress_ = Phase::done;
        return;
    }
    // The long press wins the touch: no tap, pan or pinch any more.
    longPress_ = Phase::running;
    tap_ = Phase::done;
    if (pan_ == Phase::possible) pan_ = Phase::done;
    if (pinch_ == Phase::possible) pinch_ = Phase::done;
    if (auto handler = onLongPress) handler(GestureState::began, fingers_.begin()->second.current);
}

void TouchGestures::longPressDueBy(double timestamp) {
    // Timestamps of zero or less count as unknown. This lets a move or end event that arrives past
    // the deadline begin the long press before the timer runs.
    if (longPress_ != Phase::possible || sequenceStamp_ <= 0 || timestamp <= 0) return;
    if (timestamp - sequenceStamp_ >= settings_.longPressDuration) longPressFired(longPressGeneration_);
}

void TouchGestures::gesturesTouchesEnded(const std::vector<Touch>& touches) {
    int directRemoved = 0;
    for (const auto& touch : touches) {
        const Point at = view_.pointFromWindow(touch.location);
        if (pointerTouch_ == touch.id) {
            if (touch.buttonMask == 0) pointerTouch_.reset();
            if (auto handler = onPointerButtons) handler(at, touch.buttonMask, false);
            continue;
        }
        if (touch.type == TouchType::direct) ++directRemoved;
        if (!fingers_.count(touch.id)) continue;
        longPressDueBy(touch.timestamp);
        // Found again: the long press's handler may have cancelled the touches.
        auto it = fingers_.find(touch.id);
        if (it == fingers_.end()) continue;
        it->second.current = at;
        // Taken before the erase: a tap needs this finger to have been the only one down.
        const bool single = fingers_.size() == 1;
        const double travel = distance(it->second.start, at);
        fingers_.erase(it);
        // The tap is resolved here whether or not shouldBegin allows it, so it cannot fire twice.
        if (tap_ == Phase::possible && single && travel <= settings_.tapMovement) {
            tap_ = Phase::done;
            if (mayBegin(Gesture::tap)) {
                if (auto handler = onTap) handler(at);
            }
        }
        if (longPress_ == Phase::running) {
            longPress_ = Phase::done;
            if (auto handler = onLongPress) handler(GestureState::ended, at);
        }
        if (pan_ == Phase::running && fingers_.empty()) {
            pan_ = Phase::done;
            if (auto handler = onPan) handler(GestureState::ended, at, {}, 0);
        }
        // A pinch ends as soon as fewer than two fingers remain.
        if (pinch_ == Phase::running && fingers_.size() < 2) {
            pinch_ = Phase::done;
            if (auto handler = onPinch) handler(GestureState::ended, 1, at);
        }
        rebase();
    }
    if (directRemoved > 0) {
        // The count never goes below zero.
        directDown_ = std::max(directDown_ - directRemoved, 0);
        if (auto handler = onFingerCount) handler(directDown_, false);
    }
    endSequenceIfIdle();
}

void TouchGestures::gesturesTouchesCancelled(const std::vector<Touch>& touches) {
    bool direct = false;
    bool finger = false;
    for (const auto& touch : touches) {
        if (pointerTouch_ == touch.id) {
            cancelPointer();
            continue;
        }
        if (touch.type == TouchType::direct) direct = true;
        finger = fingers_.erase(touch.id) > 0 || finger;
    }
    // Cancelling any finger aborts all four gestures, even if other fingers are still down.
    if (finger) cancelFingerGestures();
    if (direct) {
        // The count resets to zero rather than decreasing, and onFingerCancel runs before the
        // count report.
        directDown_ = 0;
        if (auto handler = onFingerCancel) handler();
        if (auto handler = onFingerCount) handler(0, false);
    }
    endSequenceIfIdle();
}

void TouchGestures::endSequenceIfIdle() {
    if (!fingers_.empty()) return;
    // Bumping the generation makes any pending long-press check a no-op once the sequence is over.
    tap_ = longPress_ = pan_ = pinch_ = Phase::done;
    ++longPressGeneration_;
}

bool TouchGestures::gesturesHandlePointer(const PointerEvent& event) {
    const Point at = view_.pointFromWindow(event.location);
    if (event.kind == PointerEvent::Kind::scroll) {
        if (auto handler = onScroll) handler(at, event.scrollDelta);
        return true;
    }
    // Hover is reported only when pointerEnabled. Pointer events are consumed either way.
    if (pointerEnabled) {
        if (auto handler = onHover) handler(GestureState::changed, at);
    }
    return true;
}

}  // namespace slate::ui
