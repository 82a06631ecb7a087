/*
 * Turns the strip's edits into host input. textDidChange sends each committed piece through onText
 * and wipes the strip. shouldChangeText turns a lone line feed into a key, and deleteBackward does
 * the same for a backspace on the empty strip. The clearing flag, shared by empty and
 * textDidChange, keeps the strip's own wipe from being sent as text.
 */
#include "screen/RemoteKeyboardTextView.h"

#include "platform/Crypto.h"

namespace slate {

RemoteKeyboardTextView::RemoteKeyboardTextView() {
    ui::TextInputTraits traits;
    traits.autocorrection = false;
    traits.spellChecking = false;
    traits.smartQuotes = false;
    traits.smartDashes = false;
    traits.smartInsertDelete = false;
    setTraits(traits);
    setFont(ui::Font::system(16));
    setTextColor(ui::Color::white(1));
    setBackgroundColor(ui::Color::white(0.14, 1));
    setHidden(true);
}

void RemoteKeyboardTextView::empty() {
    clearing = true;
    wipeText();
    clearing = false;
    if (onDraftChanged) onDraftChanged();
}

void RemoteKeyboardTextView::deleteBackward() {
    // Marked text counts as content here, so a backspace during a composition goes to the input
    // method, not to the host.
    if (text().empty() && !hasMarkedText()) {
        if (onKey) onKey("backspace");
        return;
    }
    TextView::deleteBackward();
}

bool RemoteKeyboardTextView::shouldChangeText(const std::string& replacement) {
    // Only a bare line feed outside a composition becomes the key; a line feed that arrives while
    // text is marked is left to the input method.
    if (replacement == "\n" && !hasMarkedText()) {
        if (onKey) onKey("return");
        return false;
    }
    return true;
}

void RemoteKeyboardTextView::textDidChange() {
    // A change made by the strip's own wipe is ignored here, so it is neither sent nor reported
    // twice.
    if (clearing) return;
    if (!hasMarkedText()) {
        std::string typed = text();
        if (!typed.empty()) {
            // The strip is emptied before onText runs, so a handler that looks at the strip
            // already finds it empty.
            clearing = true;
            wipeText();
            clearing = false;
            if (onText) onText(typed);
            // The piece may be a sign-in password: nothing of it stays.
            crypto::wipe(typed);
        }
    }
    if (onDraftChanged) onDraftChanged();
}

}  // namespace slate
