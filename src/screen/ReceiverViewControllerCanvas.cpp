// Finger gestures on the canvas become input for the host, in the user's
// input mode, and the picture's local zoom: pinch, pan while zoomed, and
// following the pointer near the canvas edge.
#include <algorithm>
#include <cmath>

#include "platform/ui/Window.h"
#include "screen/ReceiverViewController.h"

namespace slate {

namespace {

// Limits to 0...1; a negative value or NaN becomes 0.
double unit(double v) {
    // Zero, negatives and NaN all fail `v > 0`, so each of them gives 0. For example, unit(-0.2)
    // is 0, unit(1.3) is 1 and unit(0.4) stays 0.4.
    if (!(v > 0)) return 0;
    return std::min(v, 1.0);
}

}  // namespace

// The rect inside the video view's bounds where a picture of lastVideoSize is drawn under the
// current sizing. normalized, sendScroll and applyZoom all measure against it.
ui::Rect ReceiverViewController::contentRect() const {
    return effectiveVideoSizing().contentRect(lastVideoSize, videoView->bounds());
}

// Maps a canvas point to 0...1 across the picture. For example, with content minX 100 and width
// 800, p.x 500 gives (500-100)/800 = 0.5. With clamp false, a point off the picture gives nullopt.
// With clamp true it is pinned to the edge: p.x 1000 gives 1.125, which becomes 1. There is also
// no answer while the receiver is disconnected.
std::optional<NormalizedPoint> ReceiverViewController::normalized(ui::Point location, bool clamp) {
    if (!receiver->isConnected()) return std::nullopt;
    // Through the window, which undoes the video view's zoom transform.
    const ui::Point p = videoView->pointFromWindow(canvas->pointToWindow(location));
    const ui::Rect c = contentRect();
    // The negated comparisons reject zero and NaN sizes as well as negative ones, so the divisions
    // below never divide by zero.
    if (!(c.width > 0) || !(c.height > 0)) return std::nullopt;
    if (!clamp && !c.contains(p)) return std::nullopt;
    return NormalizedPoint{unit((p.x - c.minX()) / c.width), unit((p.y - c.minY()) / c.height)};
}

// endHeldMousePress runs first, so a new press never stacks on a held one. lastMousePoint and
// mouseDown then record the press. The drag and long-press branches send moves only while
// mouseDown is set.
void ReceiverViewController::pressMouse(NormalizedPoint point) {
    if (!canSendRemoteInput()) return;
    endHeldMousePress();
    lastMousePoint = point;
    mouseDown = true;
    receiver->sendTouch("began", point.x, point.y);
}

// Every callback holds only a weak pointer, so the canvas does not keep the controller alive. Once
// the controller is gone, events are dropped and shouldBegin and shouldReceive answer false.
void ReceiverViewController::installCanvasGestures() {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    canvas->onFingerCount = [weak](int count, bool began) {
        if (auto self = weak.lock()) self->fingerCountChanged(count, began);
    };
    canvas->onFingerCancel = [weak] {
        if (auto self = weak.lock()) self->fingerSequenceCancelled();
    };
    canvas->shouldBegin = [weak](CanvasGesture gesture) {
        auto self = weak.lock();
        return self && self->gestureShouldBegin(gesture);
    };
    canvas->shouldReceive = [weak] {
        auto self = weak.lock();
        return self && self->gestureShouldReceive();
    };
    canvas->onTap = [weak](ui::Point location) {
        if (auto self = weak.lock()) self->handleTap(location);
    };
    canvas->onLongPress = [weak](GestureState state, ui::Point location) {
        if (auto self = weak.lock()) self->handleLongPress(state, location);
    };
    canvas->onPan = [weak](GestureState state, ui::Point location, ui::Point translation, int touches) {
        if (auto self = weak.lock()) self->handlePan(state, location, translation, touches);
    };
    canvas->onPinch = [weak](GestureState state, double scale, ui::Point location) {
        if (auto self = weak.lock()) self->handlePinch(state, scale, location);
    };
}

// Long press starts only in touch mode, on an unzoomed picture, outside a pinch and when the
// finger sequence does not block remote input. These are the same conditions
// updateLongPressEnabled applies, minus the pinch and block checks. Every other gesture may begin
// whenever remote input can be sent.
bool ReceiverViewController::gestureShouldBegin(CanvasGesture gesture) {
    if (!canSendRemoteInput()) return false;
    if (gesture == CanvasGesture::longPress) {
        return inputMode == InputMode::touch && !zoom().zoomed() && !pinching && !fingerSequence.blocksRemote;
    }
    return true;
}

bool ReceiverViewController::gestureShouldReceive() {
    return canSendRemoteInput();
}

void ReceiverViewController::fingerCountChanged(int count, bool began) {
    if (began) {
        // The sequence start is stamped only for the first finger of a sequence; handleTap
        // measures its zoomed-tap window from this time.
        if (fingerSequence.count == 0) fingerSequenceStartedAt = runtime_.uptime();
        fingerSequence.fingersBegan(count);
    } else {
        fingerSequence.fingersEnded(count);
    }
    // A count of two or more ends any held press, so a multi-finger gesture never drags the host
    // pointer.
    if (count >= 2) endHeldMousePress();
    // Pan is turned back on only once every finger is up and no pinch is running, matching the
    // pinch's end state.
    if (count == 0 && !pinching) canvas->setPanEnabled(true);
}

void ReceiverViewController::fingerSequenceCancelled() {
    fingerSequence.cancelled();
    endHeldMousePress();
}

void ReceiverViewController::handleTap(ui::Point location) {
    if (!canSendRemoteInput()) return;
    // Taps are dropped during a pinch, in a blocked finger sequence, while anything is presented
    // over the screen, or when the application is inactive.
    if (fingerSequence.blocksRemote || pinching) return;
    if (presentedViewController() || !runtime_.application().isActive()) return;
    // On a zoomed picture a finger that stays down is the start of a local
    // pan, not a click.
    if (inputMode == InputMode::touch && zoom().zoomed() &&
        !(runtime_.uptime() - fingerSequenceStartedAt < CanvasZoom::kZoomedTapWindow)) {
        return;
    }
    // No clamping here, so a tap outside the picture sends nothing.
    const auto point = normalized(location, false);
    if (!point) return;  // outside the picture
    // A tap is a press immediately followed by the release.
    pressMouse(*point);
    endHeldMousePress();
}

void ReceiverViewController::handleLongPress(GestureState state, ui::Point location) {
    if (!canSendRemoteInput()) {
        endHeldMousePress();
        return;
    }
    // Mouse mode, a zoomed picture, a blocked sequence or a pinch make the long press do nothing,
    // without releasing a held press.
    if (inputMode == InputMode::mouse || zoom().zoomed() || fingerSequence.blocksRemote || pinching) return;
    switch (state) {
        case GestureState::began:
            if (const auto p = normalized(location, false)) pressMouse(*p);
            break;
        case GestureState::changed:
            if (mouseDown) {
                // Moves are clamped, so dragging past the picture edge pins the host point to the
                // edge instead of losing the move.
                if (const auto p = normalized(location, true)) {
                    lastMousePoint = *p;
                    receiver->sendTouch("moved", p->x, p->y);
                }
            }
            break;
        // Ended, cancelled and any other final state release the press.
        default:
            endHeldMousePress();
            break;
    }
}

void ReceiverViewController::sendScroll(ui::Point location, ui::Point translation) {
    const auto p = normalized(location, false);
    if (!p) return;
    const ui::Rect c = contentRect();
    // Finger travel in host picture pixels, whatever the zoom.
    const double dx = lastVideoSize.width * translation.x / std::max(c.width * zoomScale, 1.0);
    const double dy = lastVideoSize.height * translation.y / std::max(c.height * zoomScale, 1.0);
    receiver->sendPositionedScroll(p->x, p->y, dx, dy);
}

void ReceiverViewController::handlePan(GestureState state, ui::Point location, ui::Point translation,
                                       int touches) {
    if (!canSendRemoteInput()) {
        endHeldMousePress();
        panAction = PanAction::none;
        return;
    }
    // Any state other than began or changed ends the pan. That releases the press and clears the
    // action, so the next began chooses afresh.
    const bool finished = state != GestureState::began && state != GestureState::changed;
    if (finished) {
        endHeldMousePress();
        panAction = PanAction::none;
        return;
    }
    // A blocked finger sequence still lets multi-finger pans through (scroll, keyboard pan), but
    // not one-finger ones.
    if (pinching || (fingerSequence.blocksRemote && touches <= 1)) return;
    const bool zoomed = zoom().zoomed();
    // The action is chosen once at began. Two fingers with the keyboard up move the keyboard
    // shift. One finger in zoomed touch mode pans locally. Mouse mode, or native touch unzoomed,
    // drags with one finger and scrolls with more. Otherwise a zoomed one-finger pan is local and
    // everything else scrolls.
    if (state == GestureState::began) {
        if (keyboardHeight > 0 && touches == 2) {
            panAction = PanAction::keyboardPan;
        } else if (zoomed && inputMode == InputMode::touch && touches == 1) {
            panAction = PanAction::localPan;
        } else if (inputMode == InputMode::mouse || (nativeTouch && !zoomed)) {
            if (touches == 1) {
                panAction = PanAction::drag;
                // The press goes where the finger first touched.
                if (const auto start =
                        normalized({location.x - translation.x, location.y - translation.y}, false)) {
                    pressMouse(*start);
                }
            } else {
                panAction = PanAction::scroll;
            }
        } else {
            panAction = zoomed && touches == 1 ? PanAction::localPan : PanAction::scroll;
        }
    }
    // Fingers added mid-pan can change the action. With the keyboard up, two or more fingers
    // always switch to keyboard pan. A drag that gains a finger releases its press and becomes a
    // scroll, or a keyboard pan if the keyboard is up.
    if (keyboardHeight > 0 && touches >= 2 && panAction != PanAction::keyboardPan) {
        endHeldMousePress();
        panAction = PanAction::keyboardPan;
    } else if (panAction == PanAction::drag && touches > 1) {
        endHeldMousePress();
        panAction = keyboardHeight > 0 ? PanAction::keyboardPan : PanAction::scroll;
    }
    switch (panAction) {
        case PanAction::drag:
            if (mouseDown) {
                if (const auto p = normalized(location, true)) {
                    lastMousePoint = *p;
                    receiver->sendTouch("moved", p->x, p->y);
                    // Keeps a zoomed picture following the dragged host point; followZoomCursor
                    // acts only in mouse mode.
                    followZoomCursor(*p);
                }
            }
            break;
        case PanAction::scroll:
            sendScroll(location, translation);
            break;
        case PanAction::localPan:
            // The raw offset may overshoot; applyZoom settles it against the content and canvas
            // before using it.
            zoomOffset = {zoomOffset.x + translation.x, zoomOffset.y + translation.y};
            applyZoom();
            break;
        case PanAction::keyboardPan:
            // The new shift is derived from the previous shift, the vertical move and the canvas
            // height.
            keyboardShift = CanvasZoom::keyboardShift(keyboardShift, translation.y, canvas->bounds().height);
            applyZoom();
            break;
        case PanAction::none:
            break;
    }
}

// A wheel does nothing while something is presented. With pointerEnabled it goes to nativeScroll;
// otherwise its delta is used as a pan translation.
void ReceiverViewController::handleWheel(ui::Point location, ui::Point delta) {
    if (!canSendRemoteInput() || presentedViewController()) return;
    if (pointerEnabled) {
        nativeScroll(location, delta);
        return;
    }
    // Without the host's pointer a wheel scrolls like a two-finger pan.
    sendScroll(location, delta);
}

void ReceiverViewController::handlePinch(GestureState state, double scale, ui::Point location) {
    switch (state) {
        // The pinch takes over: a held press is released, any pan action is dropped, and pan is
        // disabled so one-finger movement cannot also pan.
        case GestureState::began:
            pinching = true;
            endHeldMousePress();
            panAction = PanAction::none;
            canvas->setPanEnabled(false);
            break;
        case GestureState::changed: {
            // The pinch works on a copy of the zoom state; only its scale and offset are written
            // back, and applyZoom settles them.
            CanvasZoom z = zoom();
            z.pinch(scale, location, canvas->bounds(), keyboardShift);
            zoomScale = z.scale;
            zoomOffset = z.offset;
            applyZoom();
            break;
        }
        default:
            pinching = false;
            // While fingers are still down the pan stays off; the last
            // finger lifting turns it on again.
            if (fingerSequence.count == 0) canvas->setPanEnabled(true);
            break;
    }
}

void ReceiverViewController::updateLongPressEnabled() {
    canvas->setLongPressEnabled(inputMode == InputMode::touch && !zoom().zoomed());
}

// settle adjusts the offset for the current content rect and canvas. The settled offset is stored
// before the transform is built, so the view and the stored state agree. The vertical translation
// adds keyboardShift on top of the zoom offset.
void ReceiverViewController::applyZoom() {
    CanvasZoom z = zoom();
    z.settle(contentRect(), canvas->bounds());
    zoomOffset = z.offset;
    // Zooming in or out changes whether long press may start, so this is refreshed on every zoom
    // change.
    updateLongPressEnabled();
    // The video view fills the canvas, so its centre is the canvas centre.
    videoView->setTransform(
        ui::AffineTransform::scale(zoomScale, zoomScale)
            .concatenating(ui::AffineTransform::translation(zoomOffset.x, zoomOffset.y + keyboardShift)));
    if (zoomButton) zoomButton->setTitle("画面适配");
}

void ReceiverViewController::followZoomCursor(NormalizedPoint position) {
    // Following is skipped during a pinch, a presented screen, local or keyboard pans, an unzoomed
    // picture, touch mode, a lost connection or an inactive app.
    if (pinching || presentedViewController()) return;
    if (panAction == PanAction::localPan || panAction == PanAction::keyboardPan) return;
    if (!zoom().zoomed() || inputMode != InputMode::mouse) return;
    if (!receiver->isConnected() || !runtime_.application().isActive()) return;
    CanvasZoom z = zoom();
    z.follow({position.x, position.y}, contentRect(), canvas->bounds(), keyboardShift);
    zoomOffset = z.offset;
    applyZoom();
}

// Drops every piece of gesture state at once: the held press, the finger sequence (reset to {0,
// true}), the pinch and the pan action. It then cancels the canvas's own recognisers and
// re-enables pan.
void ReceiverViewController::cancelCanvasInput() {
    endHeldMousePress();
    fingerSequence = {0, true};
    pinching = false;
    panAction = PanAction::none;
    canvas->cancelFingerGestures();
    canvas->setPanEnabled(true);
    updateLongPressEnabled();
}

// A mode change also changes long-press availability and cursor visibility, so both are refreshed
// with the title.
void ReceiverViewController::updateModeTitle() {
    if (modeButton) modeButton->setTitle("显示模式");
    updateLongPressEnabled();
    updateCursorVisibility();
}

}  // namespace slate
