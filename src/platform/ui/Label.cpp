/*
 * Keeps a label's text and text style, asking for a redraw on each change; an empty text draws
 * nothing.
 */
#include "platform/ui/Label.h"

namespace slate::ui {

void Label::setText(std::string text) {
    // Unchanged text causes no redraw.
    if (text == text_) return;
    text_ = std::move(text);
    setNeedsDisplay();
}

void Label::setFont(const Font& font) {
    style_.font = font;
    setNeedsDisplay();
}

void Label::setTextColor(const Color& color) {
    style_.color = color;
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
    style_.alignment = alignment;
    setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
    // Negative counts become 0, the unlimited-lines setting.
    style_.maxLines = lines < 0 ? 0 : lines;
    setNeedsDisplay();
}

void Label::draw(Painter& painter) const {
    if (!text_.empty()) painter.drawText(text_, bounds(), style_);
}

}  // namespace slate::ui
