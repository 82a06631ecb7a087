#pragma once
// The square tile of the screen's menus and floating action bar: an icon
// above a title of up to three lines. A title with a line feed shows its
// first line larger and brighter than the rest. The icon takes the tile's
// tint and is dimmed while the tile cannot be used.

#include "platform/ui/Button.h"
#include "platform/ui/Style.h"

namespace slate {

class IconActionButton : public ui::Button {
public:
    static constexpr ui::Size kIntrinsicSize{88, 92};

    IconActionButton();
    // The icon's frame in the tile: a side of 32 % of the height (20...30),
    // centred horizontally, 9 points from the top.
    ui::Rect iconFrame() const;
    ui::Rect titleFrame() const;
    // The colour of the icon (white unless set).
    const ui::Color& tintColor() const { return tint_; }
    void setTintColor(const ui::Color& color);
    // The icon as drawn now: in the tint, at 0.4 of its alpha while disabled.
    ui::Image shownIcon() const;
    void draw(ui::Painter& painter) const override;

private:
    ui::Color tint_ = ui::Color::white(1);
    // The last icon drawn and what it was made from.
    mutable ui::Image shownSource_;
    mutable ui::Color shownColor_;
    mutable ui::Image shown_;
};

}  // namespace slate
