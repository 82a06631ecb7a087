#pragma once
// The blinking caret of the text entries: a thin bar in the text's colour,
// shown for the first half of every second and hidden for the second.

#include "platform/ui/Geometry.h"
#include "platform/ui/Style.h"
#include "platform/ui/View.h"

namespace slate::ui {

constexpr double kCaretWidth = 2;

// The highlight under selected text.
inline Color selectionColor() {
    return Color::rgb(0.35, 0.6, 1, 0.45);
}

// The caret's frame in `entry` (the view that holds the caret) for a
// caret at the character boundary `x`, on a line from `top` that is
// `height` high. The bar starts at the first whole window point at or
// after the boundary: centred on it, it would cover the right edge of the
// glyph before it ("c" with a bar over its opening reads "d").
Rect caretFrame(const View& entry, double x, double top, double height);

// Shows `caret` over `frame` (its superview's coordinates). A caret that
// moves starts its blink over, so it shows while the user types; one that
// stays keeps blinking.
void showCaret(View& caret, const Rect& frame, const Color& color);
void hideCaret(View& caret);

}  // namespace slate::ui
