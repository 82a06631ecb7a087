#include "platform/ui/TextField.h"

namespace slate::ui {

namespace {

// Bytes of the last UTF-8 character of `text`.
std::size_t lastCharacterLength(const std::string& text) {
    std::size_t length = 0;
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        ++length;
        if ((static_cast<unsigned char>(*it) & 0xC0) != 0x80) break;
    }
    return length;
}

std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

void TextField::setText(std::string text) {
    text_ = std::move(text);
    setNeedsDisplay();
}

void TextField::setPlaceholder(std::string placeholder) {
    placeholder_ = std::move(placeholder);
    setNeedsDisplay();
}

void TextField::setTextColor(const Color& color) {
    textColor_ = color;
    setNeedsDisplay();
}

void TextField::setPlaceholderColor(const Color& color) {
    placeholderColor_ = color;
    setNeedsDisplay();
}

void TextField::setFont(const Font& font) {
    font_ = font;
    setNeedsDisplay();
}

void TextField::setSecureTextEntry(bool secure) {
    secure_ = secure;
    setNeedsDisplay();
}

std::string TextField::displayedText() const {
    if (!secure_) return text_;
    std::string bullets;
    for (std::size_t i = 0; i < characterCount(text_); ++i) bullets += "\u2022";
    return bullets;
}

void TextField::touchesEnded(const std::vector<Touch>&) {
    becomeFirstResponder();
}

bool TextField::handleText(const TextEvent& event) {
    if (event.kind != TextEvent::Kind::commit || event.text.empty()) return true;
    // One line: line breaks typed or pasted are left out.
    for (char c : event.text) {
        if (c != '\n' && c != '\r') text_ += c;
    }
    setNeedsDisplay();
    if (onEdit) onEdit();
    return true;
}

bool TextField::handleKey(const KeyEvent& event) {
    if (!event.down || event.key != Key::backspace) return false;
    if (!text_.empty()) {
        text_.erase(text_.size() - lastCharacterLength(text_));
        setNeedsDisplay();
        if (onEdit) onEdit();
    }
    return true;
}

void TextField::draw(Painter& painter) const {
    Rect inner = bounds();
    inner.x += 12;
    inner.width -= 24;
    bool empty = text_.empty();
    TextStyle style;
    style.font = font_;
    style.color = empty ? placeholderColor_ : textColor_;
    painter.drawText(empty ? placeholder_ : displayedText(), inner, style);
}

}  // namespace slate::ui
