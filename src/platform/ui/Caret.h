#pragma once
// The blinking caret of the text entries: a thin bar in the text's colour,
// shown for the first half of every second and hidden for the second.

#include "platform/ui/Geometry.h"
#include "platform/ui/Style.h"
#include "platform/ui/View.h"

namespace slate::ui {

constexpr double kCaretWidth = 2;

// Shows `caret` over `frame` (its superview's coordinates). A caret that
// moves starts its blink over, so it shows while the user types; one that
// stays keeps blinking.
void showCaret(View& caret, const Rect& frame, const Color& color);
void hideCaret(View& caret);

}  // namespace slate::ui
