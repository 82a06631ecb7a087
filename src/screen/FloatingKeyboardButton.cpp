/*
 * Paints the keyboard button itself: a brighter ground when it differs from the resting
 * background, then the template icon recoloured in the enabled or disabled tint and centred.
 */
#include "screen/FloatingKeyboardButton.h"

#include "screen/ActionIcon.h"
#include "screen/TemplateTint.h"

namespace slate {

FloatingKeyboardButton::FloatingKeyboardButton() {
    setImage(ActionIcon::image(ActionIcon::index("键盘"), 24, 2));
    setAccessibilityLabel("键盘");
    setCornerRadius(22);
}

ui::Color FloatingKeyboardButton::tintColor() const {
    return isEnabled() ? ui::Color::white(1) : ui::Color::white(0.5);
}

ui::Color FloatingKeyboardButton::groundColor() const {
    return ui::Color::white(isEnabled() && isHighlighted() ? 0.28 : 0.12, 0.9);
}

ui::Image FloatingKeyboardButton::shownIcon() const {
    return tintTemplate(image(), tintColor());
}

ui::Rect FloatingKeyboardButton::iconFrame() const {
    const ui::Rect b = bounds();
    // On a 44-point square button the icon goes at (10, 10).
    return {(b.width - 24) / 2, (b.height - 24) / 2, 24, 24};
}

void FloatingKeyboardButton::draw(ui::Painter& painter) const {
    // Over the resting ground the screen gives the button.
    if (groundColor() != backgroundColor()) painter.fillRoundedRect(bounds(), cornerRadius(), groundColor());
    if (!image().empty()) painter.drawImage(shownIcon(), iconFrame(), ui::ContentMode::aspectFit);
}

}  // namespace slate
