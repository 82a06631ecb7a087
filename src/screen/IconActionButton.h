#pragma once
// The square tile of the screen's menus and floating action bar: an icon
// above a title of up to three lines. A title with a line feed shows its
// first line larger and brighter than the rest.

#include "platform/ui/Button.h"

namespace slate {

class IconActionButton : public ui::Button {
public:
    static constexpr ui::Size kIntrinsicSize{88, 92};

    IconActionButton();
    // The icon's frame in the tile: a side of 32 % of the height (20...30),
    // centred horizontally, 9 points from the top.
    ui::Rect iconFrame() const;
    ui::Rect titleFrame() const;
    void draw(ui::Painter& painter) const override;
};

}  // namespace slate
