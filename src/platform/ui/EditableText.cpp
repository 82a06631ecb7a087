/*
 * Keeps a text with a caret and an anchor as byte offsets, the selection lying between them in
 * either order. Character steps go through boundaries(), which is recomputed over the whole text
 * on each call. The static helpers map offsets to and from the bullets a secure entry shows, and
 * handleKey moves the caret but only reports deletions.
 */
#include "platform/ui/EditableText.h"

#include <vector>

#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace slate::ui {

namespace {

constexpr const char* kBullet = "\u2022";
constexpr std::size_t kBulletBytes = 3;

// Byte offsets where the text may be cut: whole characters (grapheme
// clusters), or code points when the text is not valid UTF-8.
std::vector<std::size_t> boundaries(const std::string& text) {
    auto cuts = unicode::graphemeBoundaries(text);
    // Fewer than two cuts for non-empty text means the grapheme split failed; the fallback cuts
    // before every byte that is not a UTF-8 continuation byte, plus the end.
    if (cuts.size() >= 2 || text.empty()) return cuts;
    cuts.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
    }
    cuts.push_back(text.size());
    return cuts;
}

// Characters in the text before byte `offset`.
std::size_t charactersBefore(const std::string& text, std::size_t offset) {
    std::size_t count = 0;
    for (std::size_t cut : boundaries(text)) {
        // Counts cuts in (0, offset]: "ab" has cuts 0, 1 and 2, so offset 2 gives 2.
        if (cut > 0 && cut <= offset) ++count;
    }
    return count;
}

}  // namespace

std::string EditableText::selectedText() const {
    return text_.substr(selectionStart(), selectionEnd() - selectionStart());
}

void EditableText::setText(std::string text) {
    text_ = std::move(text);
    caret_ = anchor_ = text_.size();
}

void EditableText::wipe() {
    // Overwrites the bytes while the buffer still holds them, before clear() empties it.
    crypto::wipe(text_);
    text_.clear();
    caret_ = anchor_ = 0;
}

void EditableText::selectAll() {
    anchor_ = 0;
    caret_ = text_.size();
}

void EditableText::moveCaret(std::size_t offset, bool extend) {
    caret_ = std::min(offset, text_.size());
    if (!extend) anchor_ = caret_;
}

void EditableText::replaceSelection(const std::string& replacement) {
    const std::size_t start = selectionStart();
    text_.replace(start, selectionEnd() - start, replacement);
    // With no selection the replaced length is 0, so this inserts at the caret.
    caret_ = anchor_ = start + replacement.size();
}

bool EditableText::selectForDeletion(bool backward) {
    if (hasSelection()) return true;
    if (backward ? caret_ == 0 : caret_ == text_.size()) return false;
    // The caret stays and the anchor moves one character, so the selection covers just what the
    // deletion removes.
    anchor_ = backward ? previousBoundary(caret_) : nextBoundary(caret_);
    return true;
}

std::size_t EditableText::previousBoundary(std::size_t offset) const {
    std::size_t previous = 0;
    for (std::size_t cut : boundaries(text_)) {
        // Yields the last cut strictly before offset, or 0: in "aé" (cuts 0, 1, 3)
        // previousBoundary(3) is 1.
        if (cut >= offset) break;
        previous = cut;
    }
    return previous;
}

std::size_t EditableText::nextBoundary(std::size_t offset) const {
    for (std::size_t cut : boundaries(text_)) {
        // Returns the first cut strictly after offset; from the end this yields the text size.
        if (cut > offset) return cut;
    }
    return text_.size();
}

std::string EditableText::displayed(const std::string& text, bool secure) {
    if (!secure) return text;
    const std::size_t count = charactersBefore(text, text.size());
    std::string bullets;
    bullets.reserve(count * kBulletBytes);
    // One bullet per character, each kBulletBytes bytes of UTF-8: "aé" becomes 2 bullets, 6 bytes.
    for (std::size_t i = 0; i < count; ++i) bullets += kBullet;
    return bullets;
}

std::size_t EditableText::displayedOffset(const std::string& text, std::size_t offset, bool secure) {
    if (!secure) return std::min(offset, text.size());
    return charactersBefore(text, offset) * kBulletBytes;
}

std::size_t EditableText::offsetForDisplayed(const std::string& text, std::size_t displayedOffset,
                                             bool secure) {
    const auto cuts = boundaries(text);
    if (cuts.empty()) return 0;
    // For "aé", displayed offset 4 is one bullet in, so cuts[1], byte 1; offsets past the end
    // clamp to the last cut.
    if (secure) return cuts[std::min(displayedOffset / kBulletBytes, cuts.size() - 1)];
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (cut > displayedOffset) break;
        at = cut;
    }
    return at;
}

bool EditableText::isEditingKey(const KeyEvent& event) {
    // A scratch empty state, so the query moves nothing in a real entry.
    EditableText empty;
    return empty.handleKey(event) != KeyOutcome::ignored;
}

EditableText::KeyOutcome EditableText::handleKey(const KeyEvent& event) {
    const bool extend = (event.modifiers & kShiftModifier) != 0;
    const bool command = (event.modifiers & (kControlModifier | kCommandModifier)) != 0;
    switch (event.key) {
        case Key::character:
            // Only command-A is taken; any other character key goes on down the responder chain.
            if (!command || event.characters != "a") return KeyOutcome::ignored;
            if (!event.down) return KeyOutcome::taken;
            selectAll();
            return KeyOutcome::moved;
        case Key::backspace:
            return event.down ? KeyOutcome::deleteBackward : KeyOutcome::taken;
        case Key::deleteForward:
            return event.down ? KeyOutcome::deleteForward : KeyOutcome::taken;
        case Key::left:
        case Key::right:
            if (!event.down) return KeyOutcome::taken;
            // Without shift, left or right collapses a selection to its near edge instead of
            // stepping a character.
            if (hasSelection() && !extend) {
                moveCaret(event.key == Key::left ? selectionStart() : selectionEnd(), false);
            } else {
                moveCaret(event.key == Key::left ? previousBoundary(caret_) : nextBoundary(caret_), extend);
            }
            return KeyOutcome::moved;
        case Key::home:
        case Key::up:
            if (!event.down) return KeyOutcome::taken;
            moveCaret(0, extend);
            return KeyOutcome::moved;
        case Key::end:
        case Key::down:
            if (!event.down) return KeyOutcome::taken;
            moveCaret(text_.size(), extend);
            return KeyOutcome::moved;
        default:
            return KeyOutcome::ignored;
    }
}

}  // namespace slate::ui
