#pragma once
// A one-line text entry: shows its text (or a placeholder when empty, or a
// bullet per character when its entry is secure), takes the keyboard focus
// when tapped, appends committed text, deletes the last character on
// backspace and reports every edit. Main queue only.

#include <functional>
#include <string>

#include "platform/ui/View.h"

namespace slate::ui {

class TextField : public View {
public:
    TextField() = default;

    const std::string& text() const { return text_; }
    // Replaces the text; a programmatic change is not reported as an edit.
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

    bool canBecomeFirstResponder() const override { return true; }
    void touchesEnded(const std::vector<Touch>& touches) override;
    bool handleText(const TextEvent& event) override;
    bool handleKey(const KeyEvent& event) override;
    void draw(Painter& painter) const override;

private:
    std::string text_;
    std::string placeholder_;
    Color textColor_ = Color::black();
    Color placeholderColor_ = Color::gray();
    Font font_ = Font::system(17);
    bool secure_ = false;
};

}  // namespace slate::ui
