#pragma once
// The editing state the text entries share: a text with a caret and a
// selection (byte offsets, always on whole characters), moved and changed
// as the usual keys do it. Left and right step a character (with shift
// they extend the selection; without it they collapse one), home and up
// go to the start, end and down to the end, control-A or command-A selects
// everything. Backspace and delete are reported to the entry rather than
// done here, because an entry may handle them its own way; the entry then
// removes the selection, or the character beside the caret.
//
// The state draws nothing and reports nothing: the entry that owns it
// redraws after a change and tells its own listeners.

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/ui/Events.h"

namespace slate::ui {

class EditableText {
public:
    const std::string& text() const { return text_; }
    std::size_t caret() const { return caret_; }
    std::size_t selectionStart() const { return std::min(anchor_, caret_); }
    std::size_t selectionEnd() const { return std::max(anchor_, caret_); }
    bool hasSelection() const { return anchor_ != caret_; }
    std::string selectedText() const;

    // Replaces the text; the caret goes after it.
    void setText(std::string text);
    // Empties the text, zeroing it where it lay first.
    void wipe();
    void selectAll();
    // Moves the caret to `offset` (kept within the text); with `extend` the
    // selection's other end stays where it was.
    void moveCaret(std::size_t offset, bool extend);
    // Replaces the selection (or inserts at the caret); the caret goes after
    // the replacement.
    void replaceSelection(const std::string& replacement);
    // Selects what a deletion removes when nothing is selected: the
    // character before the caret (backward) or after it. False when there
    // is nothing to remove.
    bool selectForDeletion(bool backward);

    // Character boundaries around `offset`: whole grapheme clusters, or
    // code points when the text is not valid UTF-8.
    std::size_t previousBoundary(std::size_t offset) const;
    std::size_t nextBoundary(std::size_t offset) const;

    // `text` as shown: itself, or a bullet per character when `secure`.
    static std::string displayed(const std::string& text, bool secure);
    // Where byte `offset` of `text` falls in displayed(text, secure), and
    // back to the character boundary at or before a displayed offset.
    static std::size_t displayedOffset(const std::string& text, std::size_t offset, bool secure);
    static std::size_t offsetForDisplayed(const std::string& text, std::size_t displayedOffset, bool secure);

    // What an editing key does.
    enum class KeyOutcome {
        ignored,         // not an editing key: the responder chain goes on
        taken,           // an editing key that changed nothing (a release)
        moved,           // the caret or the selection moved
        deleteBackward,  // backspace pressed: the entry deletes
        deleteForward,   // delete pressed: the entry deletes
    };
    // Moves the caret or the selection for the editing keys; backspace and
    // delete are only reported.
    KeyOutcome handleKey(const KeyEvent& event);
    // Whether handleKey takes the key (moving nothing here).
    static bool isEditingKey(const KeyEvent& event);

private:
    std::string text_;
    std::size_t caret_ = 0;
    std::size_t anchor_ = 0;
};

}  // namespace slate::ui
