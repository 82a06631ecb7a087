/*
 * A one-line editable text field. The text, selection and key editing live in an EditableText;
 * this view draws them, places a caret subview, and turns touches, typed text and keys into edits.
 * Every change to the text or the selection goes through selectionChanged, which requests a redraw
 * and moves the caret, and the style setters do the same directly. The caret shows only while the
 * field is first responder and the selection is empty. Offsets refer to the stored text and are
 * mapped to the displayed text, which is masked in secure entry, before they are measured.
 */
#include "platform/ui/TextField.h"

#include <cmath>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/Caret.h"

namespace slate::ui {

namespace {

constexpr double kInset = 12;

}  // namespace

TextField::TextField() : caretView_(std::make_shared<View>()) {
    caretView_->setUserInteractionEnabled(false);
    caretView_->setHidden(true);
    addSubview(caretView_);
}

void TextField::setText(std::string text) {
    editing_.setText(std::move(text));
    selectionChanged();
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
    return EditableText::displayed(text(), secure_);
}

void TextField::selectAll() {
    editing_.selectAll();
    selectionChanged();
}

Rect TextField::textArea() const {
    Rect inner = bounds();
    inner.x += kInset;
    inner.width -= 2 * kInset;
    return inner;
}

double TextField::caretX(std::size_t offset) const {
    // The offset is converted to the displayed text first, because masking can change lengths. Its
    // measured position is then shifted right by the 12-point text inset.
    return textArea().x +
           caretRect(displayedText(), EditableText::displayedOffset(text(), offset, secure_), font_, -1).x;
}

void TextField::selectionChanged() {
    setNeedsDisplay();
    updateCaret();
}

void TextField::replaceSelection(const std::string& replacement) {
    editing_.replaceSelection(replacement);
    selectionChanged();
    if (onEdit) onEdit();
}

void TextField::touchesEnded(const std::vector<Touch>& touches) {
    // A touch makes the field first responder even if the touch list is empty.
    becomeFirstResponder();
    if (touches.empty()) return;
    // The caret goes to the character boundary nearest the touch.
    const double x = pointFromWindow(touches.front().location).x;
    std::size_t nearest = text().size();
    double distance = INFINITY;
    // Every character boundary from 0 to the end of the text is measured. For a two-character text
    // it tries 0, 1 and 2, and on a tie the earlier offset wins because only a strictly smaller
    // distance replaces it.
    for (std::size_t cut = 0;; cut = editing_.nextBoundary(cut)) {
        const double d = std::abs(caretX(cut) - x);
        if (d < distance) {
            distance = d;
            nearest = cut;
        }
        if (cut == text().size()) break;
    }
    editing_.moveCaret(nearest, false);
    selectionChanged();
}

bool TextField::handleText(const TextEvent& event) {
    // Non-commit text events and empty commits are reported as handled but change nothing.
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
    const auto outcome = editing_.handleKey(event);
    switch (outcome) {
        case EditableText::KeyOutcome::ignored:
            return false;
        case EditableText::KeyOutcome::taken:
            break;
        case EditableText::KeyOutcome::moved:
            selectionChanged();
            break;
        case EditableText::KeyOutcome::deleteBackward:
        case EditableText::KeyOutcome::deleteForward:
            // The delete keys first select what to remove. When selectForDeletion returns false,
            // nothing is replaced and onEdit is not called.
            if (editing_.selectForDeletion(outcome == EditableText::KeyOutcome::deleteBackward))
                replaceSelection({});
            break;
    }
    return true;
}

void TextField::draw(Painter& painter) const {
    const Rect inner = textArea();
    const bool empty = text().empty();
    // The highlight is drawn before the text so the text lies over it. It uses the height of one
    // line and is centred vertically in the field.
    if (!empty && selectionStart() != selectionEnd()) {
        const Rect line = caretRect(displayedText(), 0, font_, -1);
        const double x0 = caretX(selectionStart());
        const double x1 = caretX(selectionEnd());
        painter.fillRect({x0, (bounds().height - line.height) / 2, x1 - x0, line.height}, selectionColor());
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
    // The caret is kept inside the right edge: its x is capped at the width minus 12 minus
    // kCaretWidth. That cap is never below 12, so very narrow fields keep the caret at the left
    // inset.
    const double x = std::min(caretX(caretOffset()), std::max(bounds().width - kInset - kCaretWidth, kInset));
    showCaret(*caretView_, caretFrame(*this, x, (bounds().height - line.height) / 2, line.height),
              textColor_);
}

}  // namespace slate::ui
