#pragma once
// A bar of buttons in one row, such as a text view's input accessory bar:
// items left to right, flexible spaces sharing the width the buttons leave.
// Main queue only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace slate::ui {

enum class BarStyle { standard, black };
enum class BarButtonStyle { plain, done };

struct BarItem {
    enum class Kind { button, flexibleSpace };
    Kind kind = Kind::button;
    std::string title;
    BarButtonStyle style = BarButtonStyle::plain;
    std::function<void()> action;

    static BarItem flexibleSpace() { return {Kind::flexibleSpace, {}, BarButtonStyle::plain, {}}; }
    static BarItem button(std::string title, BarButtonStyle style, std::function<void()> action) {
        return {Kind::button, std::move(title), style, std::move(action)};
    }
};

class Toolbar : public View {
public:
    static constexpr double kButtonWidth = 56;

    Toolbar() = default;

    BarStyle barStyle() const { return barStyle_; }
    void setBarStyle(BarStyle style);
    // Replaces the items and their buttons.
    void setItems(std::vector<BarItem> items);
    const std::vector<BarItem>& items() const { return items_; }
    // The button of each button item, in item order.
    const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }
    // The button titled `title`, or null.
    std::shared_ptr<Button> button(std::string_view title) const;
    // The button titles in order, a flexible space as "".
    std::vector<std::string> itemTitles() const;

    void layoutSubviews() override;

private:
    BarStyle barStyle_ = BarStyle::standard;
    std::vector<BarItem> items_;
    std::vector<std::shared_ptr<Button>> buttons_;
};

}  // namespace slate::ui
