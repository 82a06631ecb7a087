#pragma once
// Where a popover goes: beside the rectangle it points at, on the side
// with the most room, so that it leaves its source in view. The arrow side
// is the side of the card that faces the source.

#include <optional>

#include "platform/ui/Geometry.h"

namespace slate::ui {

enum class PopoverArrow { none, up, down, left, right };

struct PopoverPlacement {
    Rect frame;
    // The card's side the arrow is on: up when the card hangs below its
    // source, left when it opens to the source's right; none when centred.
    PopoverArrow arrow = PopoverArrow::none;
};

// A card of `card` size in `area` (both in the same coordinates), never
// closer than `margin` to the area's edges, `gap` away from `source`:
// among the sides of the source where the whole card fits, the one that
// leaves the most room over; centred on the source along that side. Where
// no side has room for the card, it goes to the side with the most room
// for its size and may then cover the source. Without a source the card
// is centred. A popover whose arrow may only point up or down
// (`sideways` false) is placed below or above its source.
PopoverPlacement placePopover(const Rect& area, Size card, std::optional<Rect> source, bool sideways = true,
                              double margin = 12, double gap = 8);

}  // namespace slate::ui
