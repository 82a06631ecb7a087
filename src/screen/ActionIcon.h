#pragma once
// The sixteen line icons of the screen's menus and tiles, drawn in code on
// a 32-point grid, and the choice of an icon from the keywords of a title.
// The images are white on transparent; a view tints them as it shows them.

#include <string_view>

#include "platform/ui/Image.h"

namespace slate {

class ActionIcon {
public:
    static constexpr int kCount = 16;
    static constexpr int kDefault = 4;  // the grid, when no keyword matches

    // The icon number for a title: the first keyword group (in a fixed
    // order) with a keyword contained in the lower-cased title.
    static int index(std::string_view title);
    // That icon, 32 points square.
    static ui::Image image(std::string_view title, double scale = 1);
    // Icon `index` drawn `size` points square at `scale` pixels per point;
    // an index outside 0...15 draws the grid.
    static ui::Image image(int index, double size, double scale = 1);
};

}  // namespace slate
