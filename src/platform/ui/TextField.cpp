#include "platform/ui/TextField.h"

#include <cmath>

#include "platform/Unicode.h"
#include "platform/ui/CairoPainter.h"
#include "platform/ui/Caret.h"

namespace slate::ui {

namespace {

constexpr double kInset = 12;

// Byte offsets where the text may be cut: whole characters (grapheme
// clusters), or code points when the text is not valid UTF-8.
std::vector<std::size_t> boundaries(const std::string& text) {
    auto cuts = unicode::graphemeBoundaries(text);
    if (cuts.size() >= 2 || text.empty()) return cuts;
    cuts.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    }
    cuts.push_back(text.size());
    return cuts;
}

std::size_t characterCount(const std::string& text) {
    const auto cuts = boundaries(text);
    return cuts.empty() ? 0 : cuts.size() - 1;
}

}  // namespace

TextField::TextField() : caretView_(std::make_shared<View>()) {
    caretView_->setUserInteractionEnabled(false);
    caretView_->setHidden(true);
    addSubview(caretView_);
}

void TextField::setText(std::string text) {
    text_ = std::move(text);
    caret_ = anchor_ = text_.size();
    setNeedsDisplay();
    updateCaret();
}

void TextField::setPlaceholder(std::string placeholder) {
    placeholder_ = std::move(placeholder);
    setNeedsDisplay();
    updateCaret();
}

void TextField::setTextColor(const Color& color) {
    textColor_ = color;
    setNeedsDisplay();
    updateCaret();
}

void TextField::setPlaceholderColor(const Color& color) {
    placeholderColor_ = color;
    setNeedsDisplay();
    updateCaret();
}

void TextField::setFont(const Font& font) {
    font_ = font;
    setNeedsDisplay();
    updateCaret();
}

void TextField::setSecureTextEntry(bool secure) {
    secure_ = secure;
    setNeedsDisplay();
    updateCaret();
}

std::string TextField::displayedText() const {
    if (!secure_) return text_;
    std::string bullets;
    for (std::size_t i = 0; i < characterCount(text_); ++i) bullets += "\u2022";
    return bullets;
}

void TextField::selectAll() {
    anchor_ = 0;
    caret_ = text_.size();
    setNeedsDisplay();
    updateCaret();
}

Rect TextField::textArea() const {
    Rect inner = bounds();
    inner.x += kInset;
    inner.width -= 2 * kInset;
    return inner;
}

double TextField::caretX(std::size_t offset) const {
    std::string shown = text_;
    if (secure_) {
        // A bullet per character before the caret.
        std::string before = text_.substr(0, offset);
        offset = characterCount(before) * std::string("\u2022").size();
        shown = displayedText();
    }
    return textArea().x + caretRect(shown, offset, font_, -1).x;
}

std::size_t TextField::previousBoundary(std::size_t offset) const {
    const auto cuts = boundaries(text_);
    std::size_t previous = 0;
    for (std::size_t cut : cuts) {
        if (cut >= offset) break;
        previous = cut;
    }
    return previous;
}

std::size_t TextField::nextBoundary(std::size_t offset) const {
    for (std::size_t cut : boundaries(text_)) {
        if (cut > offset) return cut;
    }
    return text_.size();
}

void TextField::moveCaret(std::size_t offset, bool extend) {
    caret_ = std::min(offset, text_.size());
    if (!extend) anchor_ = caret_;
    setNeedsDisplay();
    updateCaret();
}

void TextField::replaceSelection(const std::string& replacement) {
    const std::size_t start = selectionStart();
    text_.replace(start, selectionEnd() - start, replacement);
    caret_ = anchor_ = start + replacement.size();
    setNeedsDisplay();
    updateCaret();
    if (onEdit) onEdit();
}

void TextField::touchesEnded(const std::vector<Touch>& touches) {
    becomeFirstResponder();
    if (touches.empty()) return;
    // The caret goes to the character boundary nearest the touch.
    const double x = pointFromWindow(touches.front().location).x;
    std::size_t nearest = text_.size();
    double distance = INFINITY;
    for (std::size_t cut : boundaries(text_)) {
        const double d = std::abs(caretX(cut) - x);
        if (d < distance) {
            distance = d;
            nearest = cut;
        }
    }
    moveCaret(nearest, false);
}

bool TextField::handleText(const TextEvent& event) {
    if (event.kind != TextEvent::Kind::commit || event.text.empty()) return true;
    // One line: line breaks typed or pasted are left out.
    std::string typed;
    for (char c : event.text) {
        if (c != '\n' && c != '\r') typed += c;
    }
    replaceSelection(typed);
    return true;
}

bool TextField::handleKey(const KeyEvent& event) {
    const bool extend = (event.modifiers & kShiftModifier) != 0;
    const bool command = (event.modifiers & (kControlModifier | kCommandModifier)) != 0;
    const bool selection = selectionStart() != selectionEnd();
    switch (event.key) {
        case Key::character:
            if (!command || event.characters != "a") return false;
            if (event.down) selectAll();
            return true;
        case Key::backspace:
        case Key::deleteForward:
            if (!event.down) return true;
            if (!selection) {
                if (event.key == Key::backspace && caret_ == 0) return true;
                if (event.key == Key::deleteForward && caret_ == text_.size()) return true;
                anchor_ = event.key == Key::backspace ? previousBoundary(caret_) : nextBoundary(caret_);
            }
            replaceSelection({});
            return true;
        case Key::left:
        case Key::right:
            if (!event.down) return true;
            if (selection && !extend) {
                moveCaret(event.key == Key::left ? selectionStart() : selectionEnd(), false);
            } else {
                moveCaret(event.key == Key::left ? previousBoundary(caret_) : nextBoundary(caret_), extend);
            }
            return true;
        case Key::home:
        case Key::up:
            if (event.down) moveCaret(0, extend);
            return true;
        case Key::end:
        case Key::down:
            if (event.down) moveCaret(text_.size(), extend);
            return true;
        default:
            return false;
    }
}

void TextField::draw(Painter& painter) const {
    const Rect inner = textArea();
    const bool empty = text_.empty();
    if (!empty && selectionStart() != selectionEnd()) {
        const Rect line = caretRect(displayedText(), 0, font_, -1);
        const double x0 = caretX(selectionStart());
        const double x1 = caretX(selectionEnd());
        painter.fillRect({x0, (bounds().height - line.height) / 2, x1 - x0, line.height},
                         Color::rgb(0.35, 0.6, 1, 0.45));
    }
    TextStyle style;
    style.font = font_;
    style.color = empty ? placeholderColor_ : textColor_;
    painter.drawText(empty ? placeholder_ : displayedText(), inner, style);
}

void TextField::layoutSubviews() {
    updateCaret();
}

void TextField::didBecomeFirstResponder() {
    updateCaret();
}

void TextField::didResignFirstResponder() {
    updateCaret();
}

void TextField::updateCaret() {
    const bool shown = isFirstResponder() && selectionStart() == selectionEnd();
    if (!shown) {
        hideCaret(*caretView_);
        return;
    }
    const Rect line = caretRect(displayedText(), 0, font_, -1);
    const double x = std::min(caretX(caret_), std::max(bounds().width - kInset, kInset));
    const Rect frame{x - kCaretWidth / 2, (bounds().height - line.height) / 2, kCaretWidth, line.height};
    showCaret(*caretView_, frame, textColor_);
}

}  // namespace slate::ui
