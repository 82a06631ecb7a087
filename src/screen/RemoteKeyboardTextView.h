#pragma once
// The thin text strip that types straight into the host: every committed
// change leaves at once through onText and the strip empties itself, so it
// only ever shows text an input method is still composing. A lone line
// feed becomes the key "return" and backspace on the empty strip the key
// "backspace"; neither edits the strip. Composing text stays until the
// input method commits it.
//
// It carries the host's sign-in password while the host's sign-in screen
// is locked: the strip keeps nothing once a piece is sent, and nothing here
// logs or stores what passes through. Main queue only.

#include <functional>
#include <string>

#include "platform/ui/TextView.h"

namespace slate {

class RemoteKeyboardTextView final : public ui::TextView {
public:
    RemoteKeyboardTextView();

    // Each finished piece of typed text.
    std::function<void(const std::string&)> onText;
    // A key name: "return" or "backspace".
    std::function<void(const std::string&)> onKey;
    // After every change of the strip's text, composition included.
    std::function<void()> onDraftChanged;

    // Empties the strip, composition included, without sending anything,
    // then reports the draft change.
    void empty();

    void deleteBackward() override;

protected:
    bool shouldChangeText(const std::string& replacement) override;
    void textDidChange() override;

private:
    // True while the strip empties itself, so that the change is not sent.
    bool clearing = false;
};

}  // namespace slate
