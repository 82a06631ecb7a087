#pragma once
// Where the floating action bar's pieces go for a workspace rectangle, its
// safe-area insets, the number of visible tiles and the height of the view
// shown under the keyboard button (0 when none). Pure geometry, so the
// sizes can be checked without views.

#include <vector>

#include "platform/ui/Geometry.h"

namespace slate {

struct FloatingBarLayout {
    static constexpr double kTileHeight = 92;
    static constexpr double kTilePitch = 100;  // tile plus 8 points of gap
    static constexpr double kMaxPanelWidth = 324;

    double contentHeight = 0;                           // the tiles' grid
    ui::Rect panel;                                     // in the workspace
    ui::Rect heading, battery, collapseButton, scroll;  // in the panel
    std::vector<ui::Rect> tiles;                        // in the scroll view
    ui::Rect launcher;                                  // in the workspace
    ui::Rect keyboardButton;                            // in the workspace

    static FloatingBarLayout make(const ui::Rect& bounds, const ui::EdgeInsets& safe, int visibleTiles,
                                  double companionHeight);
};

}  // namespace slate
