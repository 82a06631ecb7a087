#pragma once
// The rounded keyboard button that stays beside the collapsed action bar:
// the keyboard icon alone (its title is only its spoken label), white while
// it can be used and grey while it cannot, its ground brighter while
// pressed.

#include "platform/ui/Button.h"
#include "platform/ui/Style.h"

namespace slate {

class FloatingKeyboardButton : public ui::Button {
public:
    FloatingKeyboardButton();

    // The icon's colour: white when enabled, else a mid grey.
    ui::Color tintColor() const;
    // The ground: white 0.28 while pressed and enabled, else white 0.12,
    // both at 0.9.
    ui::Color groundColor() const;
    // The icon as drawn now, in the tint.
    ui::Image shownIcon() const;
    // 24 points square, centred.
    ui::Rect iconFrame() const;
    void draw(ui::Painter& painter) const override;
};

}  // namespace slate
