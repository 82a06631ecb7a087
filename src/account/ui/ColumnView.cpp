/*
 * Lays out the account screens' vertical stacks. `ColumnView` keeps its arranged views in order,
 * each with a fixed height, or 0 to be measured. `heightFor` and `layoutSubviews` walk that list
 * the same way, skipping hidden views, so the height a column reports matches the frames it sets.
 * `measure` estimates a label's height from its text and recurses into nested columns and rows.
 * `RowView` places a label beside a square accessory, and `ScrollContainer` centres a column and
 * clamps a wheel-driven offset.
 */
#include "account/ui/ColumnView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Button.h"

namespace slate::account::ui {

using slate::ui::Label;
using slate::ui::Rect;
using slate::ui::View;

namespace {

// Lines a text takes at `width`, counting an average glyph as 0.55 of the
// font size wide (CJK glyphs a whole size).
double textLines(const std::string& text, double fontSize, double width) {
    // Works line by line. The lead byte of each UTF-8 sequence gives its length, and sequences of
    // three or more bytes count a full font size. For example, "Done" at size 17 is 4 × 9.35 =
    // 37.4 wide, which is one line at width 100.
    double lines = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        double advance = 0;
        for (std::size_t i = 0; i < line.size();) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            advance += length >= 3 ? fontSize : fontSize * 0.55;
            i += length;
        }
        // An empty line still counts as one line. `max(width, 1)` keeps a zero or negative width
        // from dividing by zero.
        lines += std::max(1.0, std::ceil(advance / std::max(width, 1.0)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

void ColumnView::addArranged(std::shared_ptr<View> view, double height) {
    addSubview(view);
    // `order_` and `heights_` grow together, so index i in one always belongs to index i in the
    // other.
    order_.push_back(std::move(view));
    heights_.push_back(height);
    setNeedsLayout();
}

void ColumnView::removeAllArranged() {
    for (auto& view : order_) view->removeFromSuperview();
    order_.clear();
    heights_.clear();
    setNeedsLayout();
}

double ColumnView::measure(const View& view, double width) {
    if (auto* column = dynamic_cast<const ColumnView*>(&view)) return column->heightFor(width);
    if (auto* row = dynamic_cast<const RowView*>(&view)) return row->heightFor(width);
    if (auto* label = dynamic_cast<const Label*>(&view)) {
        double size = label->font().size;
        // The line count times the size times 1.3, rounded up, plus 4: one line at size 17 gives
        // ceil(22.1) + 4 = 27.
        return std::ceil(textLines(label->text(), size, width) * size * 1.3) + 4;
    }
    // Any other kind of view gets a fixed 44.
    return 44;
}

double ColumnView::heightFor(double width) const {
    double inner = width - margins_.left - margins_.right;
    double height = margins_.top + margins_.bottom;
    bool first = true;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (order_[i]->isHidden()) continue;
        // Spacing is added only between visible views, never before the first one.
        if (!first) height += spacing_;
        first = false;
        height += heights_[i] > 0 ? heights_[i] : measure(*order_[i], inner);
    }
    return height;
}

void ColumnView::layoutSubviews() {
    double inner = bounds().width - margins_.left - margins_.right;
    double y = margins_.top;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (order_[i]->isHidden()) continue;
        double height = heights_[i] > 0 ? heights_[i] : measure(*order_[i], inner);
        order_[i]->setFrame(Rect(margins_.left, y, inner, height));
        // Lays the child out at its new frame at once, so nested columns and rows settle within
        // this same pass.
        order_[i]->layoutIfNeeded();
        y += height + spacing_;
    }
}

RowView::RowView(std::shared_ptr<Label> label, std::shared_ptr<View> accessory, double accessorySize)
    : label_(std::move(label)), accessory_(std::move(accessory)), accessorySize_(accessorySize) {
    addSubview(label_);
    addSubview(accessory_);
}

double RowView::heightFor(double width) const {
    // The label is measured in the width left after the accessory and a 12-point gap.
    double labelHeight = ColumnView::measure(*label_, width - accessorySize_ - 12);
    // At least 56 high. For example, a one-line label (27) beside a 44 accessory gives max(27, 44)
    // + 12 = 56.
    return std::max(56.0, std::max(labelHeight, accessorySize_) + 12);
}

void RowView::layoutSubviews() {
    Rect area = bounds();
    label_->setFrame(Rect(0, 6, area.width - accessorySize_ - 12, area.height - 12));
    accessory_->setFrame(Rect(area.width - accessorySize_, (area.height - accessorySize_) / 2, accessorySize_,
                              accessorySize_));
}

ScrollContainer::ScrollContainer(std::shared_ptr<ColumnView> content, double maxWidth)
    : content_(std::move(content)), maxWidth_(maxWidth) {
    setClipsToBounds(true);
    addSubview(content_);
}

void ScrollContainer::layoutSubviews() {
    Rect area = bounds();
    // 560 points wide at most, and at least 20 points from each side.
    double width = std::min(maxWidth_, area.width - 40);
    double height = content_->heightFor(width);
    // The offset is kept between 0 and the amount the content overflows. With content 900 high in
    // a 600 area, it stays within 0–300; content that fits pins it at 0.
    offset_ = std::clamp(offset_, 0.0, std::max(0.0, height - area.height));
    // Centred horizontally and moved up by the offset; the clipping set in the constructor hides
    // whatever falls outside.
    content_->setFrame(Rect((area.width - width) / 2, -offset_, width, height));
    content_->layoutIfNeeded();
}

bool ScrollContainer::handlePointer(const slate::ui::PointerEvent& event) {
    if (event.kind != slate::ui::PointerEvent::Kind::scroll) return false;
    // Scrolling up or down by the wheel delta; any overshoot is clamped on the layout this call
    // asks for.
    offset_ -= event.scrollDelta.y;
    setNeedsLayout();
    return true;
}

}  // namespace slate::account::ui
