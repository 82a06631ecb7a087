#include "platform/ui/PopoverPlacement.h"

#include <algorithm>
#include <array>

namespace slate::ui {

namespace {

// `value` moved into [low, high]; `low` when the range is empty.
double keepBetween(double value, double low, double high) {
    return std::max(low, std::min(value, high));
}

}  // namespace

PopoverPlacement placePopover(const Rect& area, Size card, std::optional<Rect> source, bool sideways,
                              double margin, double gap) {
    const double w = card.width;
    const double h = card.height;
    const double left = area.minX() + margin;
    const double top = area.minY() + margin;
    const double right = area.maxX() - margin;
    const double bottom = area.maxY() - margin;
    const auto inside = [&](double x, double y) {
        return Rect{keepBetween(x, left, right - w), keepBetween(y, top, bottom - h), w, h};
    };
    if (!source) return {inside(area.midX() - w / 2, area.midY() - h / 2), PopoverArrow::none};

    const Rect& s = *source;
    struct Side {
        PopoverArrow arrow;
        double room;  // along the axis that leaves the source
        double need;
    };
    // In the order the system tries them when rooms are equal.
    const std::array<Side, 4> sides{{
        {PopoverArrow::up, bottom - (s.maxY() + gap), h},   // below the source
        {PopoverArrow::down, (s.minY() - gap) - top, h},    // above it
        {PopoverArrow::right, (s.minX() - gap) - left, w},  // left of it
        {PopoverArrow::left, right - (s.maxX() + gap), w},  // right of it
    }};
    const std::size_t count = sideways ? sides.size() : 2;
    const Side* best = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const Side& side = sides[i];
        if (side.room < side.need) continue;
        if (!best || side.room - side.need > best->room - best->need) best = &side;
    }
    if (!best) {
        // Nowhere whole: the side where the most of the card fits.
        for (std::size_t i = 0; i < count; ++i) {
            const Side& side = sides[i];
            if (!best || side.room / std::max(side.need, 1.0) > best->room / std::max(best->need, 1.0))
                best = &side;
        }
    }
    switch (best->arrow) {
        case PopoverArrow::up:
            return {inside(s.midX() - w / 2, s.maxY() + gap), best->arrow};
        case PopoverArrow::down:
            return {inside(s.midX() - w / 2, s.minY() - gap - h), best->arrow};
        case PopoverArrow::right:
            return {inside(s.minX() - gap - w, s.midY() - h / 2), best->arrow};
        case PopoverArrow::left:
            return {inside(s.maxX() + gap, s.midY() - h / 2), best->arrow};
        case PopoverArrow::none:
            break;
    }
    return {inside(area.midX() - w / 2, area.midY() - h / 2), PopoverArrow::none};
}

}  // namespace slate::ui
