/*
 * Computes every floating bar rectangle in one pass: a three-column tile grid, a panel centred
 * vertically between 48-point margins and capped in width, and the launcher and keyboard button
 * stacked near the right edge.
 */
#include "screen/FloatingBarLayout.h"

#include <algorithm>

namespace slate {

FloatingBarLayout FloatingBarLayout::make(const ui::Rect& b, const ui::EdgeInsets& safe, int visibleTiles,
                                          double companionHeight) {
    FloatingBarLayout l;
    const int n = std::max(visibleTiles, 0);
    // Rounds up to whole rows: 7 tiles give 3 rows and a grid 92*3 + 8*2 = 292 points tall.
    const int rows = (n + 2) / 3;
    l.contentHeight = rows > 0 ? kTileHeight * rows + 8.0 * (rows - 1) : 0;
    const bool companion = companionHeight > 0;
    // Room for the keyboard column beside the panel.
    const double side = companion ? 72 : 0;
    const double pw = std::min(std::max(b.width - safe.left - safe.right - 24 - side, 1.0), kMaxPanelWidth);
    const double top = b.minY() + safe.top + 48;
    const double bottom = b.maxY() - safe.bottom - 48;
    // At least 112 points and at most the grid plus 64 for the header and margins; for an
    // 800-point height with zero insets and 7 tiles this is min(704, 356) = 356.
    const double ph = std::min(std::max(bottom - top, 112.0), l.contentHeight + 64);
    const double right = b.maxX() - safe.right - 12;
    const double centre = (top + bottom) / 2;
    // The panel's right edge lands at right - side, left of the keyboard column when one is shown.
    l.panel = {right - side - pw / 2 - pw / 2, centre - ph / 2, pw, ph};

    l.heading = {16, 10, std::max(pw - 154, 1.0), 36};
    l.battery = {pw - 126, 6, 66, 44};
    l.collapseButton = {pw - 52, 6, 44, 44};
    l.scroll = {12, 52, std::max(pw - 24, 1.0), std::max(ph - 64, 1.0)};

    const double w = std::max((l.scroll.width - 16) / 3, 1.0);
    for (int j = 0; j < n; ++j) l.tiles.push_back({(w + 8) * (j % 3), kTilePitch * (j / 3), w, kTileHeight});

    // The button row follows the panel's centre but is pushed up to stay above the companion view
    // and the bottom inset.
    const double rowTop = std::min(centre + 30, b.maxY() - safe.bottom - 44 - companionHeight);
    // The launcher is 64 by 44 and ends 8 points above the keyboard button.
    l.launcher = {right - 32 - 32, rowTop - 30 - 22, 64, 44};
    l.keyboardButton = {right - 64, rowTop, 64, 44};
    return l;
}

}  // namespace slate
