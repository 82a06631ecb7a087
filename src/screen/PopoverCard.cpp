#include "screen/PopoverCard.h"

#include <algorithm>

namespace slate {

ui::Point popoverCardOrigin(ui::Rect area, ui::Size card, const ui::ViewController::PopoverSource& source,
                            bool sideways) {
    constexpr double kMargin = 12;
    const double w = card.width;
    const double h = card.height;
    double x = (area.width - w) / 2;
    double y = (area.height - h) / 2;
    if (auto view = source.view.lock(); view && view->window()) {
        const ui::Rect anchor = view->rectToWindow(source.rect);
        x = anchor.midX() - w / 2;
        y = anchor.maxY() + 8;
        if (y + h > area.height - kMargin) y = anchor.minY() - 8 - h;
        if (sideways && y < kMargin) {
            x = anchor.minX() - 8 - w;
            y = anchor.midY() - h / 2;
        }
    }
    x = std::clamp(x, kMargin, std::max(kMargin, area.width - kMargin - w));
    y = std::clamp(y, kMargin, std::max(kMargin, area.height - kMargin - h));
    return {x, y};
}

}  // namespace slate
