/*
 * Places and blinks the text caret: caretFrame snaps a boundary to a whole window point, showCaret
 * blinks the bar, and hideCaret stops it.
 */
#include "platform/ui/Caret.h"

#include <cmath>

namespace slate::ui {

namespace {

constexpr double kBlinkSeconds = 1.0;
constexpr const char* kBlinkKey = "blink";

}  // namespace

Rect caretFrame(const View& entry, double x, double top, double height) {
    const Point boundary = entry.pointToWindow({x, top});
    // The epsilon keeps a boundary already on a whole point where it is: 12.0000001 stays 12,
    // while 12.3 goes to 13.
    const double left = entry.pointFromWindow({std::ceil(boundary.x - 1e-6), boundary.y}).x;
    return {left, top, kCaretWidth, height};
}

void showCaret(View& caret, const Rect& frame, const Color& color) {
    // Set before the early return, so a new colour applies without restarting the blink.
    caret.setBackgroundColor(color);
    if (!caret.isHidden() && caret.frame() == frame && caret.animation(kBlinkKey)) return;
    caret.setFrame(frame);
    caret.setHidden(false);
    Animation blink;
    blink.property = AnimatedProperty::opacity;
    blink.from = 1;
    blink.to = 0;
    blink.duration = kBlinkSeconds;
    blink.repeatsForever = true;
    blink.timing = AnimationTiming::hold;
    caret.addAnimation(kBlinkKey, blink);
}

void hideCaret(View& caret) {
    caret.removeAllAnimations();
    caret.setHidden(true);
}

}  // namespace slate::ui
