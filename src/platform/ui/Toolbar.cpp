/*
 * setItems builds one Button per button item, in item order. layoutSubviews walks the items again,
 * giving each button a fixed width and advancing over each flexible space by an equal share of
 * what is left. Layout pairs items with buttons_ through a separate index, so buttons_ must hold
 * exactly the button items in order.
 */
#include "platform/ui/Toolbar.h"

#include <algorithm>

namespace slate::ui {

void Toolbar::setBarStyle(BarStyle style) {
    barStyle_ = style;
    setBackgroundColor(style == BarStyle::black ? Color::white(0.08) : Color::white(0.97));
}

void Toolbar::setItems(std::vector<BarItem> items) {
    // Old buttons are taken out of the view hierarchy before the list is dropped, so they do not
    // linger on screen.
    for (auto& button : buttons_) button->removeFromSuperview();
    buttons_.clear();
    items_ = std::move(items);
    // The title colour is read from the style at this point, so setBarStyle after setItems leaves
    // existing buttons with their old colour.
    const Color title = barStyle_ == BarStyle::black ? Color::white(1) : Color::rgb(0, 0.478, 1);
    for (const auto& item : items_) {
        if (item.kind != BarItem::Kind::button) continue;
        auto button = std::make_shared<Button>();
        button->setTitle(item.title);
        button->setTitleColor(title);
        button->setTitleFont(Font::system(
            17, item.style == BarButtonStyle::done ? FontWeight::semibold : FontWeight::regular));
        if (item.action) button->addAction(ControlEvent::touchUpInside, item.action);
        addSubview(button);
        buttons_.push_back(std::move(button));
    }
    setNeedsLayout();
}

std::shared_ptr<Button> Toolbar::button(std::string_view title) const {
    for (const auto& button : buttons_) {
        // With duplicate titles, the first button in item order is returned.
        if (button->title() == title) return button;
    }
    return nullptr;
}

std::vector<std::string> Toolbar::itemTitles() const {
    std::vector<std::string> titles;
    for (const auto& item : items_) titles.push_back(item.kind == BarItem::Kind::button ? item.title : "");
    return titles;
}

void Toolbar::layoutSubviews() {
    const Rect b = bounds();
    const auto spaces = std::count_if(items_.begin(), items_.end(), [](const BarItem& item) {
        return item.kind == BarItem::Kind::flexibleSpace;
    });
    const double fixed = kButtonWidth * double(buttons_.size());
    // Each side keeps a 4-point margin. For example, width 400, three buttons (168) and two spaces
    // give (400 - 8 - 168) / 2 = 112 per space. Buttons wider than the bar leave the spaces at
    // zero.
    const double flexible = spaces > 0 ? std::max(b.width - 8 - fixed, 0.0) / double(spaces) : 0;
    double x = 4;
    std::size_t next = 0;
    for (const auto& item : items_) {
        if (item.kind == BarItem::Kind::flexibleSpace) {
            x += flexible;
            continue;
        }
        buttons_[next++]->setFrame({x, 0, kButtonWidth, b.height});
        x += kButtonWidth;
    }
}

}  // namespace slate::ui
