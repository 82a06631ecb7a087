/*
 * Builds and runs the icon menu card. Entries go into actions_ through addAction, and each
 * addition recomputes the preferred size. loadView then makes one tile per entry in the same
 * order, so actions_[i] and buttons_[i] stay paired by index; updateAction and the tile taps rely
 * on that pairing. Layout places the card from preferredSize_ and puts the tiles in rows of three
 * inside a scroll view. choose delivers one entry only: choosing_ is set on the first accepted
 * choice, and nothing here clears it.
 */
#include "screen/IconMenuController.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Window.h"
#include "screen/ActionIcon.h"
#include "screen/PopoverCard.h"

namespace slate {

namespace {


// Returns the text before the first line feed, the whole title when it has none, and an empty
// string when there is no title.
std::string firstLine(const std::optional<std::string>& title) {
    if (!title) return {};
    return title->substr(0, title->find('\n'));
}

}  // namespace

std::shared_ptr<IconMenuController> IconMenuController::create(std::string title,
                                                               std::optional<std::string> message,
                                                               ui::Size screen) {
    return std::make_shared<IconMenuController>(std::move(title), std::move(message), screen);
}

IconMenuController::IconMenuController(std::string title, std::optional<std::string> message, ui::Size screen)
    : title_(std::move(title)), message_(std::move(message)), screen_(screen) {
    modalPresentationStyle = ui::ModalPresentationStyle::popover;
    preferredSize_ = preferredSize(screen_, 0, hasMessage());
}

ui::Size IconMenuController::preferredSize(ui::Size screen, std::size_t entries, bool hasMessage) {
    // Rows of three, rounded up: 4 entries give (4 + 2) / 3 = 2 rows; 0 entries give none, so an
    // empty card is only its header.
    const double rows = static_cast<double>((entries + 2) / 3);
    const double header = hasMessage ? 132 : 76;
    const double width = std::min(std::max(screen.width - 40, 280.0), 376.0);
    // For example, a 1024 × 768 screen with 4 entries and no message gives width min(max(984,
    // 280), 376) = 376 and height min(106 × 2 + 76, max(668, 220)) = 288.
    const double height = std::min(106 * rows + header, std::max(screen.height - 100, 220.0));
    return {width, height};
}

void IconMenuController::addAction(std::shared_ptr<IconMenuAction> action) {
    // Null and cancel entries are dropped before they can change the size or get a tile.
    if (!action || action->style == IconMenuAction::Style::cancel) return;
    actions_.push_back(std::move(action));
    preferredSize_ = preferredSize(screen_, actions_.size(), hasMessage());
}

void IconMenuController::updateAction(const std::shared_ptr<IconMenuAction>& action,
                                      std::optional<std::string> title, bool enabled) {
    if (!action) return;
    action->title = std::move(title);
    action->isEnabled = enabled;
    // Tiles exist only after loadView; before that, only the entry changes, and loadView's
    // configure later picks up the new title and state.
    for (std::size_t i = 0; i < actions_.size() && i < buttons_.size(); ++i) {
        if (actions_[i] == action) configure(*buttons_[i], *action);
    }
}

void IconMenuController::configure(IconActionButton& tile, const IconMenuAction& action) const {
    const std::string title = action.title.value_or("");
    tile.setTitle(title);
    std::string spoken = title;
    // Each line feed becomes a full-width comma in the spoken label. The search resumes at the
    // replaced spot, which no longer holds a line feed.
    for (std::size_t at = spoken.find('\n'); at != std::string::npos; at = spoken.find('\n', at)) {
        spoken.replace(at, 1, "，");
    }
    tile.setAccessibilityLabel(spoken);
    // An entry without its own image gets an icon picked from its title at the window's scale, or
    // at 2 when the view is not in a window.
    tile.setImage(action.image.empty() ? ActionIcon::image(title, window() ? window()->scale() : 2)
                                       : action.image);
    tile.setEnabled(action.isEnabled);
    // Only destructive entries set a tint; the same red becomes the normal title colour so that
    // icon and text match.
    if (action.style == IconMenuAction::Style::destructive) {
        tile.setTintColor(ui::Color::rgb(1.0, 0.48, 0.48));
        tile.setTitleColor(tile.tintColor(), ui::ControlState::normal);
    }
}

void IconMenuController::setPrefersChinese(bool chinese) {
    prefersChinese_ = chinese;
    if (close_) close_->setAccessibilityLabel(chinese ? "关闭菜单" : "Close menu");
}

bool IconMenuController::choose(std::size_t index) {
    // Refuses a second choice, an index past the entries and a disabled entry.
    if (choosing_ || index >= actions_.size() || !actions_[index]->isEnabled) return false;
    choosing_ = true;
    auto action = actions_[index];
    if (auto will = action->willChoose) will();
    // Holds the controller alive until choose returns, even if willChoose or the handler drops the
    // last other reference.
    auto keep = shared_from_this();
    // When the card is presented, the handler waits for the dismissal to finish; that closure
    // captures the entry, not the controller. Otherwise the handler runs at once.
    if (presentingViewController()) {
        dismiss(true, [action] {
            if (auto handler = action->handler) handler(*action);
        });
    } else if (auto handler = action->handler) {
        handler(*action);
    }
    return true;
}

bool IconMenuController::choose(std::string_view line) {
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        // The first entry whose first title line matches is chosen; a later entry with the same
        // first line is never reached.
        if (firstLine(actions_[i]->title) == line) return choose(i);
    }
    return false;
}

void IconMenuController::closeMenu() {
    if (presentingViewController()) dismiss(true);
}

void IconMenuController::loadView() {
    auto backdrop = std::make_shared<PopoverBackdrop>();
    // Closures kept by the controller's own views hold only a weak pointer, so those views do not
    // keep it alive, and a tap after it is gone does nothing.
    std::weak_ptr<IconMenuController> weak = weakSelf(this);
    backdrop->onTouchOutside = [weak] {
        if (auto self = weak.lock()) self->closeMenu();
    };
    setView(backdrop);

    card_ = std::make_shared<PopoverCard>();
    card_->setBackgroundColor(popoverCardColor());
    card_->setCornerRadius(24);
    card_->setClipsToBounds(true);
    backdrop->addSubview(card_);

    heading_ = std::make_shared<ui::Label>();
    heading_->setText(title_);
    heading_->setFont(ui::Font::system(19, ui::FontWeight::semibold));
    heading_->setTextColor(ui::Color::white(1));
    detail_ = std::make_shared<ui::Label>();
    detail_->setText(message_.value_or(""));
    detail_->setFont(ui::Font::system(12));
    detail_->setTextColor(ui::Color::white(1, 0.68));
    detail_->setNumberOfLines(3);
    close_ = std::make_shared<ui::Button>();
    close_->setTitle("×");
    close_->setTitleFont(ui::Font::system(28, ui::FontWeight::regular));
    close_->setTitleColor(ui::Color::white(1));
    close_->setAccessibilityLabel(prefersChinese_ ? "关闭菜单" : "Close menu");
    close_->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->closeMenu();
    });
    scroll_ = std::make_shared<ui::ScrollView>();
    card_->addSubview(heading_);
    card_->addSubview(detail_);
    card_->addSubview(close_);
    card_->addSubview(scroll_);

    for (std::size_t i = 0; i < actions_.size(); ++i) {
        auto tile = std::make_shared<IconActionButton>();
        configure(*tile, *actions_[i]);
        // Captures the index, which ties this tile to actions_[i].
        tile->addAction(ui::ControlEvent::touchUpInside, [weak, i] {
            if (auto self = weak.lock()) self->choose(i);
        });
        scroll_->contentView()->addSubview(tile);
        buttons_.push_back(tile);
    }
}

void IconMenuController::viewWillTransition(ui::Size size) {
    // The new screen size feeds the next preferred size, which the next layout uses for the card.
    screen_ = size;
    preferredSize_ = preferredSize(screen_, actions_.size(), hasMessage());
}

void IconMenuController::viewDidLayoutSubviews() {
    const ui::Rect area = view()->bounds();
    dimBeneathPopover(*view(), *this);
    const double w = preferredSize_.width;
    const double h = preferredSize_.height;
    // Beside the source: below it, or above when it does not fit below. A
    // custom presentation has placed the view where the card goes.
    const ui::Point origin = modalPresentationStyle == ui::ModalPresentationStyle::custom
                                 ? ui::Point{0, 0}
                                 : popoverCardOrigin(area, {w, h}, popoverSource);
    card_->setFrame({origin.x, origin.y, w, h});

    // The heading leaves 76 points on the right for the 44-point close button at w − 54.
    heading_->setFrame({18, 12, std::max(w - 76, 1.0), 30});
    close_->setFrame({w - 54, 6, 44, 44});
    detail_->setFrame({18, 46, std::max(w - 36, 1.0), 56});
    detail_->setHidden(!hasMessage());
    // The tiles start below the message when there is one, and otherwise right under the heading.
    const double top = hasMessage() ? 110 : 54;
    scroll_->setFrame({12, top, std::max(w - 24, 1.0), std::max(h - top - 12, 1.0)});
    // Three tiles share the width with two 8-point gaps. A 376-wide card gives a 352-wide scroll
    // view and 112-point tiles at x 0, 120 and 240. Rows step 106 points for 98-point tiles,
    // leaving 8 points between rows.
    const double tileWidth = std::max((scroll_->bounds().width - 16) / 3, 1.0);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setFrame({(tileWidth + 8) * double(i % 3), 106.0 * double(i / 3), tileWidth, 98});
    }
    // A card shorter than its rows (a short window) scrolls them.
    const double rows = double((buttons_.size() + 2) / 3);
    // The content height follows the same row count as preferredSize: 4 tiles give 2 rows and 212
    // points of content.
    scroll_->setContentSize({scroll_->bounds().width, 106 * rows});
}

}  // namespace slate
