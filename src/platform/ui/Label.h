#pragma once
// A view that shows a text.

#include <string>

#include "platform/ui/View.h"

namespace slate::ui {

class Label : public View {
public:
    Label() = default;

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const Font& font() const { return style_.font; }
    void setFont(const Font& font);
    const Color& textColor() const { return style_.color; }
    void setTextColor(const Color& color);
    TextAlignment textAlignment() const { return style_.alignment; }
    void setTextAlignment(TextAlignment alignment);
    // 0: as many lines as the text needs; otherwise the last one ends the
    // text with an ellipsis.
    int numberOfLines() const { return style_.maxLines; }
    void setNumberOfLines(int lines);

    void draw(Painter& painter) const override;

private:
    std::string text_;
    TextStyle style_;
};

}  // namespace slate::ui
