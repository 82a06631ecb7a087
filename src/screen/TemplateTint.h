#pragma once
// Template icons (white shapes on a clear ground, as ActionIcon draws them)
// shown in another colour: the colour a view's tint gives them, or the
// dimmed look of a control that cannot be used.

#include "platform/ui/Image.h"
#include "platform/ui/Style.h"

namespace slate {

// Each pixel's coverage (its alpha) times `color`, premultiplied as images
// keep their pixels. The same image back when `color` is opaque white.
ui::Image tintTemplate(const ui::Image& image, const ui::Color& color);

}  // namespace slate
