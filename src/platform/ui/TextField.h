#pragma once
// A one-line text entry: shows its text (or a placeholder when empty, or a
// bullet per character when its entry is secure) and, while it has the
// keyboard focus, a blinking caret where typed text goes. It takes the
// focus when tapped (the caret goes to the tapped place). Typed text
// replaces the selection; the usual keys edit it: left and right (with
// shift to select), home and end (up and down too), backspace and delete
// (the selection, else one character), and control-A or command-A
// selects everything. Every edit is reported. Main queue only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/EditableText.h"
#include "platform/ui/View.h"

namespace slate::ui {

class TextField : public View {
public:
    TextField();

    const std::string& text() const { return editing_.text(); }
    // Replaces the text and puts the caret after it; a programmatic change
    // is not reported as an edit.
    void setText(std::string text);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string placeholder);
    void setTextColor(const Color& color);
    void setPlaceholderColor(const Color& color);
    void setFont(const Font& font);
    bool isSecureTextEntry() const { return secure_; }
    void setSecureTextEntry(bool secure);

    // Called after every edit the user makes.
    std::function<void()> onEdit;

    // What the user sees in the field.
    std::string displayedText() const;

    // ---- caret and selection, byte offsets into text() ----
    std::size_t caretOffset() const { return editing_.caret(); }
    // The selected bytes [start, end); empty when only the caret shows.
    std::size_t selectionStart() const { return editing_.selectionStart(); }
    std::size_t selectionEnd() const { return editing_.selectionEnd(); }
    std::string selectedText() const { return editing_.selectedText(); }
    void selectAll();
    // The caret view: shown, blinking, while the field has the focus.
    const std::shared_ptr<View>& caret() const { return caretView_; }

    bool canBecomeFirstResponder() const override { return true; }
    void touchesEnded(const std::vector<Touch>& touches) override;
    bool handleText(const TextEvent& event) override;
    bool handleKey(const KeyEvent& event) override;
    void draw(Painter& painter) const override;
    void layoutSubviews() override;
    void didBecomeFirstResponder() override;
    void didResignFirstResponder() override;

private:
    // Where the text is drawn in the field.
    Rect textArea() const;
    // The x of a caret before byte `offset` of the text, in the field.
    double caretX(std::size_t offset) const;
    // Replaces the selection with `replacement` and reports the edit.
    void replaceSelection(const std::string& replacement);
    // Redraws after the caret or the selection moved.
    void selectionChanged();
    // Shows the caret where it is now and starts its blinking over, so it
    // stays visible while the user types.
    void updateCaret();

    EditableText editing_;
    std::string placeholder_;
    Color textColor_ = Color::black();
    Color placeholderColor_ = Color::gray();
    Font font_ = Font::system(17);
    bool secure_ = false;
    std::shared_ptr<View> caretView_;
};

}  // namespace slate::ui
