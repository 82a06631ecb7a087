/*
 * Builds a table's rows from its data source and places them in a scroll view's content.
 * reloadData removes the old headers, blocks and cells from their superviews, asks the data source
 * for new ones, adds them to the content view and marks layout needed. layoutSubviews then stacks
 * everything top to bottom and sets the content size. Touches are passed on to ScrollView as well,
 * and the first touch to begin is remembered so that, if it ends near where it began, the row
 * under it is selected. The selection is kept both in selected_ and in each cell's own flag.
 */
#include "platform/ui/TableView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/CairoPainter.h"

namespace slate::ui {

namespace {

constexpr double kCellPadding = 16;
constexpr double kCellVertical = 12;
constexpr double kMinimumRowHeight = 44;
constexpr double kGroupedInset = 16;
constexpr double kSectionSpacing = 20;
constexpr double kHeaderPadding = 8;
constexpr double kAccessoryGap = 8;
// A touch that moves further than this is a drag, not a tap.
constexpr double kTapSlop = 8;

// A label accessory is sized by its text measured with a width limit of 1e9 and rounded up to
// whole points. Any other view keeps its current bounds size, and a missing accessory has zero
// size.
Size accessorySize(const View* accessory) {
    if (!accessory) return {};
    if (auto* label = dynamic_cast<const Label*>(accessory)) {
        const Size text = measureText(label->text(), label->font(), 1e9);
        return {std::ceil(text.width), std::ceil(text.height)};
    }
    return accessory->bounds().size();
}

}  // namespace

TableViewCell::TableViewCell() : textLabel_(std::make_shared<Label>()) {
    textLabel_->setUserInteractionEnabled(false);
    textLabel_->setTextColor(Color::white(1));
    addSubview(textLabel_);
}

void TableViewCell::setAccessoryView(std::shared_ptr<View> view) {
    if (accessory_) accessory_->removeFromSuperview();
    accessory_ = std::move(view);
    if (accessory_) {
        accessory_->setUserInteractionEnabled(false);
        addSubview(accessory_);
    }
    setNeedsLayout();
}

void TableViewCell::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    setNeedsDisplay();
}

double TableViewCell::textWidth(double width) const {
    const Size accessory = accessorySize(accessory_.get());
    // The accessory takes its width plus an 8-point gap. For a 320-point cell with a 40-point
    // accessory, the text gets 320 − 32 − 48 = 240 points, and the floor of 1 keeps the width
    // positive in narrow cells.
    const double gap = accessory.width > 0 ? accessory.width + kAccessoryGap : 0;
    return std::max(width - 2 * kCellPadding - gap, 1.0);
}

double TableViewCell::fittingHeight(double width) const {
    const Size text =
        measureText(textLabel_->text(), textLabel_->font(), textWidth(width), textLabel_->numberOfLines());
    // A text measuring 20.3 points high rounds up to 21, giving 21 + 24 = 45. A shorter text still
    // gets a row of 44.
    return std::max(std::ceil(text.height) + 2 * kCellVertical, kMinimumRowHeight);
}

void TableViewCell::layoutSubviews() {
    const Rect b = bounds();
    const double width = textWidth(b.width);
    textLabel_->setFrame({kCellPadding, kCellVertical, width, std::max(b.height - 2 * kCellVertical, 1.0)});
    if (accessory_) {
        const Size size = accessorySize(accessory_.get());
        // The accessory sits against the right padding and is centred vertically.
        accessory_->setFrame(
            {b.width - kCellPadding - size.width, (b.height - size.height) / 2, size.width, size.height});
    }
}

void TableViewCell::draw(Painter& painter) const {
    // The highlight needs both the selected flag and showsSelection.
    if (selected_ && showsSelection_) painter.fillRoundedRect(bounds(), 0, Color::white(1, 0.12));
}

TableView::TableView(Style style) : style_(style) {
    setAlwaysBounceVertical(true);
}

std::size_t TableView::numberOfRows(std::size_t section) const {
    return section < sections_.size() ? sections_[section].cells.size() : 0;
}

std::shared_ptr<TableViewCell> TableView::cellForRow(IndexPath path) const {
    if (path.section >= sections_.size() || path.row >= sections_[path.section].cells.size()) return nullptr;
    return sections_[path.section].cells[path.row];
}

std::shared_ptr<View> TableView::headerView(std::size_t section) const {
    return section < sections_.size() ? sections_[section].header : nullptr;
}

void TableView::reloadData() {
    // Each old view is removed before rebuilding, so that repeated reloads do not pile up
    // subviews. The old selection is dropped with them.
    for (auto& section : sections_) {
        if (section.header) section.header->removeFromSuperview();
        if (section.block) section.block->removeFromSuperview();
        for (auto& cell : section.cells) cell->removeFromSuperview();
    }
    sections_.clear();
    selected_.reset();
    // When the data source is gone, the table is left with no sections.
    auto source = dataSource.lock();
    if (source) {
        const std::size_t count = source->numberOfSections(*this);
        for (std::size_t s = 0; s < count; ++s) {
            Section section;
            section.header = source->headerView(*this, s);
            if (section.header) {
                section.header->setUserInteractionEnabled(false);
                contentView()->addSubview(section.header);
            }
            // In the grouped style the block is added before the section's cells and takes the
            // separator colour. It shows through the 1-point gaps that layoutSubviews leaves
            // between rows.
            if (style_ == Style::grouped) {
                section.block = std::make_shared<View>();
                section.block->setBackgroundColor(separatorColor);
                section.block->setCornerRadius(10);
                section.block->setClipsToBounds(true);
                section.block->setUserInteractionEnabled(false);
                contentView()->addSubview(section.block);
            }
            const std::size_t rows = source->numberOfRows(*this, s);
            for (std::size_t r = 0; r < rows; ++r) {
                auto cell = source->cellForRow(*this, {s, r});
                // A null cell from the data source becomes a blank default cell, so that each row
                // index still has a cell.
                if (!cell) cell = std::make_shared<TableViewCell>();
                contentView()->addSubview(cell);
                section.cells.push_back(std::move(cell));
            }
            sections_.push_back(std::move(section));
        }
    }
    setNeedsLayout();
}

double TableView::headerHeight(const View& header, double width) const {
    if (auto* label = dynamic_cast<const Label*>(&header)) {
        const Size text = measureText(label->text(), label->font(), width, label->numberOfLines());
        return std::ceil(text.height) + 2 * kHeaderPadding;
    }
    const double own = header.bounds().height;
    // A header that is not a label uses its own height, or the estimate when that height is 0,
    // negative or NaN.
    return own > 0 ? own : estimatedSectionHeaderHeight;
}

void TableView::layoutSubviews() {
    const Rect b = bounds();
    // In the grouped style rows are inset 16 points on each side and the content starts 10 points
    // down. A width of 375 gives rows 343 points wide.
    const double inset = style_ == Style::grouped ? kGroupedInset : 0;
    const double rowWidth = std::max(b.width - 2 * inset, 1.0);
    double y = style_ == Style::grouped ? kSectionSpacing / 2 : 0;
    for (auto& section : sections_) {
        if (section.header) {
            const double textWidth = std::max(rowWidth - 2 * kHeaderPadding, 1.0);
            const double h = headerHeight(*section.header, textWidth);
            section.header->setFrame({inset + kHeaderPadding, y, textWidth, h});
            y += h;
        }
        const double top = y;
        for (std::size_t r = 0; r < section.cells.size(); ++r) {
            auto& cell = section.cells[r];
            double h = cell->fittingHeight(rowWidth);
            // A fitting height that is not positive (including NaN) falls back to
            // estimatedRowHeight.
            if (!(h > 0)) h = estimatedRowHeight;
            cell->setFrame({inset, y, rowWidth, h});
            y += h;
            if (r + 1 < section.cells.size()) y += 1;  // the hairline shows the block beneath
        }
        if (section.block) {
            // The colour is set again on every layout, so a change to separatorColor after
            // reloadData still reaches the block.
            section.block->setBackgroundColor(separatorColor);
            section.block->setFrame({inset, top, rowWidth, y - top});
        }
        if (style_ == Style::grouped) y += kSectionSpacing;
    }
    setContentSize({b.width, y});
    // ScrollView's own layout runs after the content size has been set.
    ScrollView::layoutSubviews();
}

std::optional<IndexPath> TableView::indexPathForRow(Point point) const {
    // Cell frames are in content coordinates, so the scroll offset is added to the point first.
    // Headers, gaps and points past the last row give nullopt.
    const Point inContent{point.x + contentOffset().x, point.y + contentOffset().y};
    for (std::size_t s = 0; s < sections_.size(); ++s) {
        for (std::size_t r = 0; r < sections_[s].cells.size(); ++r) {
            if (sections_[s].cells[r]->frame().contains(inContent)) return IndexPath{s, r};
        }
    }
    return std::nullopt;
}

void TableView::selectRow(IndexPath path) {
    auto cell = cellForRow(path);
    if (!cell) return;
    // Only a different, previously selected row is cleared. Selecting the same row again still
    // tells the delegate.
    if (selected_ && *selected_ != path) {
        if (auto old = cellForRow(*selected_)) old->setSelected(false);
    }
    selected_ = path;
    cell->setSelected(true);
    if (auto listener = delegate.lock()) listener->didSelectRow(*this, path);
}

void TableView::deselectRow(IndexPath path, bool /*animated*/) {
    if (auto cell = cellForRow(path)) cell->setSelected(false);
    // selected_ is cleared only if it names this row, so deselecting some other row keeps the
    // current selection.
    if (selected_ == path) selected_.reset();
}

void TableView::touchesBegan(const std::vector<Touch>& touches) {
    // Only one tap touch is tracked at a time; touches that begin while it is held are not
    // tracked.
    if (!touches.empty() && !tapTouch_) {
        tapTouch_ = touches.front().id;
        tapStart_ = touches.front().location;
    }
    ScrollView::touchesBegan(touches);
}

void TableView::touchesEnded(const std::vector<Touch>& touches) {
    // The scroll view handles the end of the touch first, then the tap is checked.
    ScrollView::touchesEnded(touches);
    for (const auto& touch : touches) {
        if (!tapTouch_ || touch.id != *tapTouch_) continue;
        tapTouch_.reset();
        // Distance is measured in window points. A move of 5 right and 6 down is about 7.8, still
        // a tap, while 6 and 6 is about 8.5, a drag.
        const double moved = std::hypot(touch.location.x - tapStart_.x, touch.location.y - tapStart_.y);
        if (moved > kTapSlop) continue;
        if (auto path = indexPathForRow(pointFromWindow(touch.location))) selectRow(*path);
    }
}

void TableView::touchesCancelled(const std::vector<Touch>& touches) {
    // A cancelled touch never selects, so the tracked tap is forgotten.
    tapTouch_.reset();
    ScrollView::touchesCancelled(touches);
}

}  // namespace slate::ui
