#include "platform/ui/TextView.h"

#include "platform/Crypto.h"

#include <algorithm>

#include "platform/Unicode.h"
#include "platform/ui/CairoPainter.h"
#include "platform/ui/Caret.h"
#include "platform/ui/Window.h"

namespace slate::ui {

namespace {

// `text` without its last character (a whole grapheme cluster when the
// text is valid UTF-8, else its last code point).
std::string withoutLastCharacter(const std::string& text) {
    const auto boundaries = unicode::graphemeBoundaries(text);
    if (boundaries.size() >= 2) return text.substr(0, boundaries[boundaries.size() - 2]);
    std::size_t cut = text.size();
    while (cut > 0) {
        --cut;
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
    }
    return text.substr(0, cut);
}

// Where the text starts inside the view.
constexpr double kInsetX = 8;
constexpr double kInsetY = 4;

}  // namespace

TextView::TextView() : caret_(std::make_shared<View>()) {
    caret_->setUserInteractionEnabled(false);
    caret_->setHidden(true);
    addSubview(caret_);
}

void TextView::setText(std::string text) {
    committed_ = std::move(text);
    marked_.clear();
    setNeedsDisplay();
    updateCaret();
}

void TextView::wipeText() {
    crypto::wipe(committed_);
    crypto::wipe(marked_);
    setNeedsDisplay();
    updateCaret();
}

void TextView::unmarkText() {
    if (marked_.empty()) return;
    committed_ += marked_;
    marked_.clear();
    setNeedsDisplay();
    updateCaret();
}

void TextView::insertText(const std::string& text) {
    if (text.empty() && marked_.empty()) return;
    if (!shouldChangeText(text)) return;
    marked_.clear();
    committed_ += text;
    setNeedsDisplay();
    updateCaret();
    textDidChange();
}

void TextView::setMarkedText(const std::string& text) {
    if (text == marked_) return;
    marked_ = text;
    setNeedsDisplay();
    updateCaret();
    textDidChange();
}

void TextView::deleteBackward() {
    if (!marked_.empty()) {
        marked_ = withoutLastCharacter(marked_);
    } else if (!committed_.empty()) {
        committed_ = withoutLastCharacter(committed_);
    } else {
        return;
    }
    setNeedsDisplay();
    updateCaret();
    textDidChange();
}

void TextView::setFont(const Font& font) {
    font_ = font;
    setNeedsDisplay();
    updateCaret();
}

void TextView::setTextColor(const Color& color) {
    textColor_ = color;
    setNeedsDisplay();
    updateCaret();
}

std::string TextView::displayedText() const {
    const std::string all = text();
    if (!traits_.secureTextEntry) return all;
    const std::size_t count = unicode::graphemeCount(all).value_or(all.size());
    std::string bullets;
    for (std::size_t i = 0; i < count; ++i) bullets += "\u2022";
    return bullets;
}

void TextView::setTraits(const TextInputTraits& traits) {
    traits_ = traits;
    setNeedsDisplay();
    updateCaret();
}

void TextView::setSecureTextEntry(bool secure) {
    traits_.secureTextEntry = secure;
    setNeedsDisplay();
    updateCaret();
}

void TextView::setInputAccessoryView(std::shared_ptr<View> view) {
    accessory_ = std::move(view);
}

void TextView::reloadInputViews() {
    if (isFirstResponder()) window()->reloadInputViews();
}

void TextView::touchesEnded(const std::vector<Touch>&) {
    becomeFirstResponder();
}

bool TextView::handleText(const TextEvent& event) {
    if (event.kind == TextEvent::Kind::composition) {
        setMarkedText(event.text);
    } else {
        insertText(event.text);
    }
    return true;
}

bool TextView::handleKey(const KeyEvent& event) {
    if (event.key == Key::backspace) {
        if (event.down) deleteBackward();
        return true;
    }
    if (event.key == Key::returnKey) {
        if (event.down) insertText("\n");
        return true;
    }
    return false;
}

void TextView::draw(Painter& painter) const {
    Rect inner = bounds().insetBy(kInsetX, kInsetY);
    TextStyle style;
    style.font = font_;
    style.color = textColor_;
    style.maxLines = 0;
    const std::string shown = displayedText();
    // Text starts at the top, as in any multi-line entry, rather than
    // centred in the view's height.
    const Size used = measureText(shown.empty() ? " " : shown, font_, inner.width, 0);
    inner.height = std::min(inner.height, used.height);
    painter.drawText(shown, inner, style);
}

bool TextView::shouldChangeText(const std::string& replacement) {
    auto target = delegate.lock();
    return !target || target->textViewShouldChangeText(*this, replacement);
}

void TextView::textDidChange() {
    if (auto target = delegate.lock()) target->textViewDidChange(*this);
}

void TextView::layoutSubviews() {
    updateCaret();
}

void TextView::didBecomeFirstResponder() {
    updateCaret();
}

void TextView::didResignFirstResponder() {
    updateCaret();
}

void TextView::updateCaret() {
    if (!isFirstResponder()) {
        hideCaret(*caret_);
        return;
    }
    const Rect inner = bounds().insetBy(kInsetX, kInsetY);
    const std::string shown = displayedText();
    const Rect at = caretRect(shown, shown.size(), font_, std::max(inner.width, 0.0));
    const Rect frame{inner.x + at.x - kCaretWidth / 2, inner.y + at.y, kCaretWidth, at.height};
    showCaret(*caret_, frame, textColor_);
}

}  // namespace slate::ui
