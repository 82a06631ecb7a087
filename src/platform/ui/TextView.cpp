/*
 * Implements the multi-line entry by keeping the committed text in an EditableText and an input
 * method's provisional text in marked_, which text() splices in place of the selection. Every edit
 * path, including insert, marked text, deletion, taps and keys, ends in changed(), which asks for
 * a redraw and moves the caret view. insertText asks shouldChangeText before it edits, and user
 * edits report through textDidChange afterwards. Drawing and caret placement work on the displayed
 * text, which uses bullets under secure entry, so byte offsets are converted with EditableText's
 * displayedOffset and offsetForDisplayed.
 */
#include "platform/ui/TextView.h"

#include "platform/Crypto.h"

#include <algorithm>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/Caret.h"
#include "platform/ui/Window.h"

namespace slate::ui {

namespace {

// Where the text starts inside the view.
constexpr double kInsetX = 8;
constexpr double kInsetY = 4;

}  // namespace

// The caret is a plain child view that ignores touches, so taps reach the text view beneath it. It
// starts hidden until the view becomes first responder.
TextView::TextView() : caret_(std::make_shared<View>()) {
    caret_->setUserInteractionEnabled(false);
    caret_->setHidden(true);
    addSubview(caret_);
}

std::string TextView::text() const {
    if (marked_.empty()) return editing_.text();
    const std::string& committed = editing_.text();
    // For example, committed "abcd" with selection [1, 3) and marked "xy" gives "a" + "xy" + "d" =
    // "axyd". With no selection, start equals end, so the marked text is inserted at that offset.
    return committed.substr(0, selectionStart()) + marked_ + committed.substr(selectionEnd());
}

void TextView::setText(std::string text) {
    editing_.setText(std::move(text));
    marked_.clear();
    changed();
}

void TextView::wipeText() {
    editing_.wipe();
    crypto::wipe(marked_);
    // Clearing after the wipe leaves marked_ empty, so text() returns only the emptied committed
    // text.
    marked_.clear();
    changed();
}

void TextView::unmarkText() {
    // The marked text replaces the selection it stood in for. Neither shouldChangeText nor
    // textDidChange is called.
    if (marked_.empty()) return;
    editing_.replaceSelection(marked_);
    marked_.clear();
    changed();
}

void TextView::selectAll() {
    // Ignored while composing, because the selection marks where the marked text is spliced, and
    // moving it would move the composition.
    if (!marked_.empty()) return;
    editing_.selectAll();
    changed();
}

void TextView::insertText(const std::string& text) {
    // An empty string still goes through when marked text exists. It ends the composition and
    // replaces the selection it stood for with nothing.
    if (text.empty() && marked_.empty()) return;
    // The delegate is asked before marked_ is cleared, so a refusal leaves the composition
    // untouched.
    if (!shouldChangeText(text)) return;
    marked_.clear();
    editing_.replaceSelection(text);
    changed();
    textDidChange();
}

void TextView::setMarkedText(const std::string& text) {
    // An identical update returns early, so the delegate is not told twice. Marked text is never
    // offered to shouldChangeText here.
    if (text == marked_) return;
    marked_ = text;
    changed();
    textDidChange();
}

void TextView::deleteBackward() {
    if (!marked_.empty()) {
        // The last marked character goes (the input method's caret is at
        // the marked text's end).
        EditableText marked;
        // A scratch EditableText holds the marked string with its caret at the end, so
        // selectForDeletion(true) picks the last character. For example, "abc" becomes "ab".
        marked.setText(std::move(marked_));
        marked.selectForDeletion(true);
        marked.replaceSelection({});
        marked_ = marked.text();
    } else if (editing_.selectForDeletion(true)) {
        editing_.replaceSelection({});
    } else {
        // selectForDeletion returned false, so nothing was deletable (such as a caret at the
        // start): no redraw and no report.
        return;
    }
    changed();
    textDidChange();
}

void TextView::deleteForward() {
    // Forward deletion does nothing while composing.
    if (!marked_.empty() || !editing_.selectForDeletion(false)) return;
    editing_.replaceSelection({});
    changed();
    textDidChange();
}

void TextView::setFont(const Font& font) {
    font_ = font;
    changed();
}

void TextView::setTextColor(const Color& color) {
    textColor_ = color;
    changed();
}

std::string TextView::displayedText() const {
    return EditableText::displayed(text(), traits_.secureTextEntry);
}

void TextView::setTraits(const TextInputTraits& traits) {
    traits_ = traits;
    changed();
}

void TextView::setSecureTextEntry(bool secure) {
    traits_.secureTextEntry = secure;
    changed();
}

void TextView::setInputAccessoryView(std::shared_ptr<View> view) {
    accessory_ = std::move(view);
}

void TextView::reloadInputViews() {
    // Only the first responder's accessory and traits are shown by the window, so any other view
    // has nothing to reload.
    if (isFirstResponder()) window()->reloadInputViews();
}

void TextView::touchesEnded(const std::vector<Touch>& touches) {
    // becomeFirstResponder runs first, so a tap focuses the view even when caret placement is
    // skipped for empty touches or an active composition.
    if (!becomeFirstResponder() || touches.empty() || !marked_.empty()) return;
    // The caret goes to the character boundary nearest the touch.
    const Rect area = textArea();
    const Point at = pointFromWindow(touches.front().location);
    // The hit is found in the displayed text and mapped back with offsetForDisplayed, because
    // under secure entry offsets in the bullets differ from byte offsets in text().
    const std::size_t shown = caretIndex(displayedText(), {at.x - area.x, at.y - area.y}, font_, area.width);
    editing_.moveCaret(EditableText::offsetForDisplayed(editing_.text(), shown, traits_.secureTextEntry),
                       false);
    changed();
}

bool TextView::handleText(const TextEvent& event) {
    if (event.kind == TextEvent::Kind::composition) {
        setMarkedText(event.text);
    } else {
        insertText(event.text);
    }
    // Text events are always consumed, even when the delegate refused them.
    return true;
}

bool TextView::handleKey(const KeyEvent& event) {
    // Return and backspace bypass EditableText so they go through insertText (asking the delegate)
    // and the marked-aware deleteBackward. Their key-up is consumed too.
    if (event.key == Key::returnKey) {
        if (event.down) insertText("\n");
        return true;
    }
    if (event.key == Key::backspace) {
        if (event.down) deleteBackward();
        return true;
    }
    // While an input method composes, its marked text is edited by the
    // input method alone: the keys moving the caret would move it away
    // from the text being composed.
    if (!marked_.empty()) return EditableText::isEditingKey(event);
    // The moved outcome only redraws with no change report. Deletions go through this view's own
    // methods, so they ask and report as typed edits do.
    switch (editing_.handleKey(event)) {
        case EditableText::KeyOutcome::ignored:
            return false;
        case EditableText::KeyOutcome::taken:
            break;
        case EditableText::KeyOutcome::moved:
            changed();
            break;
        case EditableText::KeyOutcome::deleteBackward:
            deleteBackward();
            break;
        case EditableText::KeyOutcome::deleteForward:
            deleteForward();
            break;
    }
    return true;
}

Rect TextView::textArea() const {
    return bounds().insetBy(kInsetX, kInsetY);
}

Rect TextView::caretAt(std::size_t displayedOffset) const {
    const Rect area = textArea();
    // The width is clamped at zero, so a view narrower than both insets passes no negative wrap
    // width. The returned rect has zero width and holds just a position and a line height.
    const Rect at = caretRect(displayedText(), displayedOffset, font_, std::max(area.width, 0.0));
    return {area.x + at.x, area.y + at.y, 0, at.height};
}

std::size_t TextView::displayedCaret() const {
    // While composing, the caret stands after the marked text.
    const std::size_t caret = marked_.empty() ? caretOffset() : selectionStart() + marked_.size();
    return EditableText::displayedOffset(text(), caret, traits_.secureTextEntry);
}

void TextView::draw(Painter& painter) const {
    Rect inner = textArea();
    const std::string shown = displayedText();
    if (marked_.empty() && editing_.hasSelection()) {
        // The selection's highlight, line by line.
        const bool secure = traits_.secureTextEntry;
        const Rect from = caretAt(EditableText::displayedOffset(editing_.text(), selectionStart(), secure));
        const Rect to = caretAt(EditableText::displayedOffset(editing_.text(), selectionEnd(), secure));
        // When both ends are on one line, one rectangle is filled. Otherwise three are filled: the
        // tail of the first line, full-width middle lines (zero height when the lines are
        // adjacent), and the head of the last line.
        if (to.y <= from.y) {
            painter.fillRect({from.x, from.y, to.x - from.x, from.height}, selectionColor());
        } else {
            painter.fillRect({from.x, from.y, inner.maxX() - from.x, from.height}, selectionColor());
            painter.fillRect({inner.x, from.maxY(), inner.width, to.y - from.maxY()}, selectionColor());
            painter.fillRect({inner.x, to.y, to.x - inner.x, to.height}, selectionColor());
        }
    }
    TextStyle style;
    style.font = font_;
    style.color = textColor_;
    style.maxLines = 0;
    // Text starts at the top, as in any multi-line entry, rather than
    // centred in the view's height.
    const Size used = measureText(shown.empty() ? " " : shown, font_, inner.width, 0);
    inner.height = std::min(inner.height, used.height);
    painter.drawText(shown, inner, style);
}

bool TextView::shouldChangeText(const std::string& replacement) {
    auto target = delegate.lock();
    // With no delegate, or an expired one, every change is allowed.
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

void TextView::changed() {
    setNeedsDisplay();
    updateCaret();
}

void TextView::updateCaret() {
    // The caret hides when the view is not first responder, or when a committed selection shows
    // its highlight instead. With marked text it shows even over a selection.
    if (!isFirstResponder() || (marked_.empty() && editing_.hasSelection())) {
        hideCaret(*caret_);
        return;
    }
    const Rect at = caretAt(displayedCaret());
    // The caret is kept left of the right inset, but never left of kInsetX. In a view narrower
    // than 2 * kInsetX plus the caret width, the bound falls below kInsetX, so the caret sits at
    // kInsetX.
    const double x = std::min(at.x, std::max(bounds().width - kInsetX - kCaretWidth, kInsetX));
    showCaret(*caret_, caretFrame(*this, x, at.y, at.height), textColor_);
}

}  // namespace slate::ui
