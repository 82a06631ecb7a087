#pragma once
// The screen's menus: a dark card of icon tiles (three per row) with a
// heading, an optional message and a "×" close button, shown as a popover
// beside the control that opened it. A card delivers at most one choice:
// the chosen entry's `willChoose` runs at once, its `handler` after the
// card has closed; the close button and a touch outside choose nothing.
//
// Main queue only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"
#include "screen/IconActionButton.h"

namespace slate {

class IconMenuAction {
public:
    enum class Style { normal = 0, cancel = 1, destructive = 2 };

    IconMenuAction(std::optional<std::string> title, Style style,
                   std::function<void(IconMenuAction&)> handler)
        : title(std::move(title)), style(style), handler(std::move(handler)) {}

    std::optional<std::string> title;  // a line feed starts the second part
    Style style;
    bool isEnabled = true;
    ui::Image image;  // empty: chosen from the title
    std::function<void()> willChoose;
    std::function<void(IconMenuAction&)> handler;
};

class IconMenuController : public ui::ViewController {
public:
    static std::shared_ptr<IconMenuController> create(std::string title, std::optional<std::string> message,
                                                      ui::Size screen);

    // A cancel entry is ignored (the card has its own close button). Entries
    // are added before the card is shown: its tiles are made once.
    void addAction(std::shared_ptr<IconMenuAction> action);
    // Changes an entry and, when it is on the card, its tile.
    void updateAction(const std::shared_ptr<IconMenuAction>& action, std::optional<std::string> title,
                      bool enabled);

    // The card's size for a screen of `screen` points with the entries so far.
    static ui::Size preferredSize(ui::Size screen, std::size_t entries, bool hasMessage);
    ui::Size preferredContentSize() const override { return preferredSize_; }

    const std::string& title() const { return title_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::vector<std::shared_ptr<IconMenuAction>>& actions() const { return actions_; }
    const std::vector<std::shared_ptr<IconActionButton>>& tiles() const { return buttons_; }
    const std::shared_ptr<ui::View>& card() const { return card_; }
    const std::shared_ptr<ui::Button>& closeButton() const { return close_; }
    // Holds the tiles; scrolls when the card is shorter than they need.
    const std::shared_ptr<ui::ScrollView>& grid() const { return scroll_; }
    std::string bannerPlacementID = "floating-menu";
    // The close button's spoken label follows the user's first preferred
    // language: "关闭菜单" for Chinese, else "Close menu".
    void setPrefersChinese(bool chinese);

    // The tile at `index` was tapped; false when nothing was chosen.
    bool choose(std::size_t index);
    // The tile whose first title line is `firstLine`.
    bool choose(std::string_view firstLine);
    void closeMenu();

    void loadView() override;
    void viewDidLayoutSubviews() override;
    void viewWillTransition(ui::Size size) override;

    IconMenuController(std::string title, std::optional<std::string> message, ui::Size screen);

private:
    void configure(IconActionButton& tile, const IconMenuAction& action) const;
    bool hasMessage() const { return message_ && !message_->empty(); }

    std::string title_;
    std::optional<std::string> message_;
    ui::Size screen_;
    ui::Size preferredSize_;
    std::vector<std::shared_ptr<IconMenuAction>> actions_;
    std::shared_ptr<ui::View> card_;
    std::shared_ptr<ui::Label> heading_;
    std::shared_ptr<ui::Label> detail_;
    std::shared_ptr<ui::Button> close_;
    std::shared_ptr<ui::ScrollView> scroll_;
    std::vector<std::shared_ptr<IconActionButton>> buttons_;
    bool choosing_ = false;
    bool prefersChinese_ = true;
};

}  // namespace slate
