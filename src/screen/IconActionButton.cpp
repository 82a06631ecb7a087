/*
 * Sets up the tile's look, lays out its icon and title, and draws them. draw asks iconFrame for
 * the icon's square, and titleFrame places the text below it, so the title always starts 14 points
 * under the icon whatever the tile's height. shownIcon keeps the last tinted image together with
 * the source and colour it came from. It makes a new one only when either changes, including the
 * alpha drop while disabled.
 */
#include "screen/IconActionButton.h"

#include <algorithm>

#include "screen/TemplateTint.h"

namespace slate {

IconActionButton::IconActionButton() {
    setTitleFont(ui::Font::system(12, ui::FontWeight::medium));
    setTitleColor(ui::Color::white(1), ui::ControlState::normal);
    setTitleColor(ui::Color::white(1, 0.4), ui::ControlState::disabled);
    setCornerRadius(16);
    setClipsToBounds(true);
    setBackgroundColor(ui::Color::white(1, 0.09));
}

ui::Rect IconActionButton::iconFrame() const {
    const ui::Rect b = bounds();
    // For the intrinsic 92-point height: 0.32 × 92 = 29.44, which is inside 20...30, so the icon
    // is 29.44 points square at x = (88 − 29.44) / 2 = 29.28.
    const double s = std::min(std::max(0.32 * b.height, 20.0), 30.0);
    return {(b.width - s) / 2, 9, s, s};
}

ui::Rect IconActionButton::titleFrame() const {
    const ui::Rect b = bounds();
    const double s = iconFrame().width;
    // The title sits under the icon with 4 points of margin at each side; with a 29.44-point icon
    // in a 92-point tile it starts at y 43.44 and is 44.56 tall. Width and height floor at zero
    // for tiny tiles.
    return {4, s + 14, std::max(b.width - 8, 0.0), std::max(b.height - s - 18, 0.0)};
}

void IconActionButton::setTintColor(const ui::Color& color) {
    // An equal colour leaves the cached icon valid and skips the redraw.
    if (tint_ == color) return;
    tint_ = color;
    setNeedsDisplay();
}

ui::Image IconActionButton::shownIcon() const {
    ui::Color color = tint_;
    if (!isEnabled()) color.alpha *= 0.4;
    // The cache fields are mutable so that this const method, called from draw, can rebuild the
    // tinted image only when the source or the effective colour differs from last time.
    if (!(shownSource_ == image()) || !(shownColor_ == color)) {
        shownSource_ = image();
        shownColor_ = color;
        shown_ = tintTemplate(image(), color);
    }
    return shown_;
}

void IconActionButton::draw(ui::Painter& painter) const {
    const ui::ControlState current = state();
    // The background brightens while pressed.
    if (current == ui::ControlState::highlighted) painter.fillRect(bounds(), ui::Color::white(1, 0.16));
    if (!image().empty()) painter.drawImage(shownIcon(), iconFrame(), ui::ContentMode::aspectFit);
    const std::string& text = title(current);
    if (text.empty()) return;
    const ui::Color color = titleColor(current);
    const ui::Rect area = titleFrame();
    const auto split = text.find('\n');
    if (split == std::string::npos) {
        painter.drawText(text, area, ui::TextStyle{titleFont(), color, ui::TextAlignment::center, 3});
        return;
    }
    // First line 12 pt medium at full strength, the rest 11 pt at 0.72.
    ui::Color rest = color;
    rest.alpha *= 0.72;
    // The first line gets at most 16 points; the second block starts 3 points below it and takes
    // what height is left, floored at zero.
    const ui::Rect first{area.x, area.y, area.width, std::min(16.0, area.height)};
    const ui::Rect second{area.x, first.maxY() + 3, area.width,
                          std::max(area.height - first.height - 3, 0.0)};
    painter.drawText(
        text.substr(0, split), first,
        ui::TextStyle{ui::Font::system(12, ui::FontWeight::medium), color, ui::TextAlignment::center, 1});
    painter.drawText(text.substr(split + 1), second,
                     ui::TextStyle{ui::Font::system(11), rest, ui::TextAlignment::center, 2});
}

}  // namespace slate
