#pragma once
// A multi-line text entry with an input method's marked text: while an
// input method composes, the provisional text is marked at the end of the
// text and replaced by what the user finally picks. The view takes the
// keyboard when tapped (unless it refuses), draws its text (a bullet per
// character under secure entry), and asks before every typed change and
// tells after it, through overridable steps that default to its delegate.
//
// While it is first responder its window shows its input accessory view
// and posts keyboard frame changes (Window::observeKeyboardFrame), and the
// view shows a blinking caret where typing goes. It is edited as a text
// field is (EditableText): typed text replaces the selection, the arrows
// (with shift to select), home and end, control-A or command-A, backspace
// and delete; a tap puts the caret where it lands. The marked text of an
// input method stands in place of the selection until it is committed.
//
// The view keeps no undo history and offers no copying, so text typed
// under secure entry stays in the view alone. Main queue only.

#include <memory>
#include <string>

#include "platform/ui/EditableText.h"
#include "platform/ui/View.h"

namespace slate::ui {

class TextView;

enum class TextAutocapitalization { none, sentences };
enum class ReturnKeyType { defaultKey, go };

// How the keyboard treats the view's text.
struct TextInputTraits {
    TextAutocapitalization autocapitalization = TextAutocapitalization::sentences;
    bool autocorrection = true;
    bool spellChecking = true;
    bool smartQuotes = true;
    bool smartDashes = true;
    bool smartInsertDelete = true;
    ReturnKeyType returnKeyType = ReturnKeyType::defaultKey;
    bool secureTextEntry = false;
};

class TextViewDelegate {
public:
    virtual ~TextViewDelegate() = default;
    // Whether a typed replacement (text or a line feed) may go in; a
    // replacement of the marked text is one too.
    virtual bool textViewShouldChangeText(TextView&, const std::string& /*replacement*/) { return true; }
    // After every change the user makes, marked text included.
    virtual void textViewDidChange(TextView&) {}
};

class TextView : public View {
public:
    TextView();

    // The whole text, the marked part (in place of the selection) included.
    std::string text() const;
    // Replaces the text, drops any marked text and puts the caret after the
    // text; not reported as a change.
    void setText(std::string text);
    // Empties the text, marked part included, zeroing it where it lay first
    // (for secrets such as a sign-in password); not reported as a change.
    void wipeText();
    bool hasMarkedText() const { return !marked_.empty(); }
    const std::string& markedText() const { return marked_; }
    // Ends the composition: the marked text stays as ordinary text (not
    // reported as a change).
    void unmarkText();

    // ---- caret and selection, byte offsets into the text without its
    // marked part ----
    std::size_t caretOffset() const { return editing_.caret(); }
    std::size_t selectionStart() const { return editing_.selectionStart(); }
    std::size_t selectionEnd() const { return editing_.selectionEnd(); }
    std::string selectedText() const { return editing_.selectedText(); }
    void selectAll();

    // ---- editing as the keyboard and input methods do it ----
    // Typed or committed text: replaces the marked text when there is some,
    // else the selection; refused by shouldChangeText, it changes nothing.
    void insertText(const std::string& text);
    // An input method's provisional text; empty ends the composition
    // without text.
    void setMarkedText(const std::string& text);
    // The backspace key: deletes the last marked character while composing,
    // else the selection, else the character before the caret.
    virtual void deleteBackward();
    // The delete key: the selection, else the character after the caret.
    void deleteForward();

    // ---- appearance ----
    void setFont(const Font& font);
    const Font& font() const { return font_; }
    void setTextColor(const Color& color);
    const Color& textColor() const { return textColor_; }
    // What the view shows: the text, or bullets under secure entry.
    std::string displayedText() const;

    // ---- keyboard ----
    const TextInputTraits& traits() const { return traits_; }
    void setTraits(const TextInputTraits& traits);
    bool isSecureTextEntry() const { return traits_.secureTextEntry; }
    void setSecureTextEntry(bool secure);
    // Shown above the keyboard while this view is first responder.
    const std::shared_ptr<View>& inputAccessoryView() const { return accessory_; }
    void setInputAccessoryView(std::shared_ptr<View> view);
    // Makes the window show the current accessory view and keyboard traits
    // again (they change while the view is first responder).
    void reloadInputViews();
    // A view that refuses cannot become first responder (the system may
    // refuse the keyboard, for example while a presentation runs).
    void setRefusesFirstResponder(bool refuses) { refuses_ = refuses; }

    std::weak_ptr<TextViewDelegate> delegate;

    // The caret view: shown, blinking, while the view is first responder.
    const std::shared_ptr<View>& caret() const { return caret_; }

    bool canBecomeFirstResponder() const override { return !refuses_; }
    void layoutSubviews() override;
    void didBecomeFirstResponder() override;
    void didResignFirstResponder() override;
    void touchesEnded(const std::vector<Touch>& touches) override;
    bool handleText(const TextEvent& event) override;
    bool handleKey(const KeyEvent& event) override;
    void draw(Painter& painter) const override;

protected:
    // The delegate's answers by default; a view can be its own delegate by
    // overriding them.
    virtual bool shouldChangeText(const std::string& replacement);
    virtual void textDidChange();

private:
    // Redraws and shows the caret where it is now, its blinking started
    // over.
    void changed();
    void updateCaret();
    // Where the text is laid out in the view, and its wrapping width.
    Rect textArea() const;
    // Where a caret before byte `offset` of the displayed text stands (the
    // view's coordinates): x, the line's top and its height.
    Rect caretAt(std::size_t displayedOffset) const;
    // Where the caret stands in the displayed text.
    std::size_t displayedCaret() const;

    EditableText editing_;  // the text without its marked part
    std::string marked_;
    Font font_ = Font::system(17);
    Color textColor_ = Color::black();
    TextInputTraits traits_;
    std::shared_ptr<View> accessory_;
    bool refuses_ = false;
    std::shared_ptr<View> caret_;
};

}  // namespace slate::ui
