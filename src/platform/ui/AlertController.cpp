/*
 * Builds and lays out the view tree of an alert or action sheet: a dimmed full-window backdrop
 * holding a card with a title, a message, the text fields and one button per action. Layout stacks
 * these rows down the card with fixed padding, then centres the card, or places it beside the
 * popover source for a sheet. A button touch, Return in a lone text field, and a touch on a
 * sheet's backdrop all end in choose(), which dismisses the controller and then runs the action's
 * handler. The view callbacks hold the controller only weakly.
 */
#include "platform/ui/AlertController.h"

#include <algorithm>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/PopoverPlacement.h"
#include "platform/ui/Window.h"

namespace slate::ui {

namespace {

// Card widths in points; layout narrows them to the window width less two margins.
constexpr double kAlertWidth = 270;
constexpr double kSheetWidth = 300;
constexpr double kPadding = 16;
constexpr double kButtonHeight = 44;
constexpr double kMargin = 12;
constexpr double kFieldHeight = 30;

// The full-window layer under the card. Under an action sheet a touch that
// ends on it (not on the card) closes the sheet.
class Backdrop final : public View {
public:
    std::function<void()> onTouchOutside;
    void touchesBegan(const std::vector<Touch>&) override {}
    void touchesMoved(const std::vector<Touch>&) override {}
    void touchesCancelled(const std::vector<Touch>&) override {}
    // Set only for action sheets, so under an alert a touch on the backdrop does nothing.
    void touchesEnded(const std::vector<Touch>&) override {
        if (onTouchOutside) onTouchOutside();
    }
};

// The card swallows touches between its buttons, and hands the keys its
// text fields leave to `onKey`.
class Card final : public View {
public:
    std::function<bool(const KeyEvent&)> onKey;
    // Without onKey, or when it declines the key, the card reports the key as not handled.
    bool handleKey(const KeyEvent& event) override { return onKey && onKey(event); }
    void touchesBegan(const std::vector<Touch>&) override {}
    void touchesMoved(const std::vector<Touch>&) override {}
    void touchesEnded(const std::vector<Touch>&) override {}
    void touchesCancelled(const std::vector<Touch>&) override {}
};

double textHeight(const std::string& text, const Font& font, double width) {
    // Empty text gets zero height, so layout adds no gap for an absent message.
    return text.empty() ? 0 : measureText(text, font, width).height;
}

}  // namespace

AlertController::AlertController(std::string title, std::optional<std::string> message, Style style)
    : title_(std::move(title)), message_(std::move(message)), style_(style) {
    if (style_ == Style::actionSheet) modalPresentationStyle = ModalPresentationStyle::popover;
}

std::shared_ptr<AlertController> AlertController::create(std::string title,
                                                         std::optional<std::string> message, Style style) {
    return std::make_shared<AlertController>(std::move(title), std::move(message), style);
}

void AlertController::addAction(AlertAction action) {
    // The card shows the actions there are when its view loads; callers
    // add every action before presenting.
    actions_.push_back(std::move(action));
}

std::shared_ptr<TextField> AlertController::addTextField() {
    auto field = std::make_shared<TextField>();
    field->setBackgroundColor(Color::white(1, 0.92));
    field->setCornerRadius(6);
    field->setFont(Font::system(15));
    textFields_.push_back(field);
    return field;
}

// The first action with a matching title wins; its index is stored, so actions are expected to be
// complete by then.
bool AlertController::setPreferredAction(std::string_view title) {
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        if (actions_[i].title == title) {
            preferredAction_ = i;
            return true;
        }
    }
    return false;
}

bool AlertController::handleFieldKey(const KeyEvent& event) {
    // Return is reported handled on key up and on repeats too, while only the first press chooses.
    if (event.key != Key::returnKey || textFields_.size() != 1 || !preferredAction_) return false;
    // A held Return repeats: the first press alone chooses.
    if (event.down && !event.repeat) choose(*preferredAction_);
    return true;
}

bool AlertController::choose(std::size_t index) {
    // An index past the actions, or an alert that is not presented, chooses nothing.
    if (index >= actions_.size() || !presentingViewController()) return false;
    // The handler is copied and the controller held strongly because dismissing may drop the other
    // references to it; the handler runs only after dismiss has been called.
    auto handler = actions_[index].handler;
    auto keep = shared_from_this();
    dismiss(true);
    if (handler) handler();
    return true;
}

bool AlertController::choose(std::string_view title) {
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        if (actions_[i].title == title) return choose(i);
    }
    return false;
}

void AlertController::closeFromOutside() {
    // The first cancel-style action is chosen, handler included; with none, the sheet is only
    // dismissed.
    for (std::size_t i = 0; i < actions_.size(); ++i) {
        if (actions_[i].style == AlertActionStyle::cancel) {
            choose(i);
            return;
        }
    }
    if (presentingViewController()) dismiss(true);
}

void AlertController::loadView() {
    auto backdrop = std::make_shared<Backdrop>();
    // An alert dims the window; an action sheet dims it as the other
    // popover cards do.
    backdrop->setBackgroundColor(Color::white(0, style_ == Style::alert ? 0.4 : 0.35));
    std::weak_ptr<AlertController> weak = weakSelf(this);
    // Only an action sheet closes on a touch outside its card.
    if (style_ == Style::actionSheet) {
        backdrop->onTouchOutside = [weak] {
            if (auto self = weak.lock()) self->closeFromOutside();
        };
    }
    setView(backdrop);

    auto card = std::make_shared<Card>();
    // Keys the text fields leave reach the card and go through handleFieldKey.
    card->onKey = [weak](const KeyEvent& event) {
        auto self = weak.lock();
        return self && self->handleFieldKey(event);
    };
    card_ = std::move(card);
    // Opaque: no text behind the card shows through its own.
    card_->setBackgroundColor(Color::rgb(0.13, 0.14, 0.17));
    card_->setCornerRadius(14);
    // Clipping keeps the square button rows inside the card's rounded corners.
    card_->setClipsToBounds(true);
    backdrop->addSubview(card_);

    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setText(title_);
    titleLabel_->setFont(Font::system(17, FontWeight::semibold));
    titleLabel_->setTextColor(Color::white(1));
    titleLabel_->setTextAlignment(TextAlignment::center);
    titleLabel_->setNumberOfLines(0);
    card_->addSubview(titleLabel_);

    messageLabel_ = std::make_shared<Label>();
    messageLabel_->setText(message_.value_or(""));
    messageLabel_->setFont(Font::system(13));
    messageLabel_->setTextColor(Color::white(1, 0.8));
    messageLabel_->setTextAlignment(TextAlignment::center);
    messageLabel_->setNumberOfLines(0);
    card_->addSubview(messageLabel_);

    for (auto& field : textFields_) card_->addSubview(field);

    for (std::size_t i = 0; i < actions_.size(); ++i) {
        auto button = std::make_shared<Button>();
        button->setTitle(actions_[i].title);
        const bool cancel = actions_[i].style == AlertActionStyle::cancel;
        button->setTitleFont(Font::system(17, cancel ? FontWeight::semibold : FontWeight::regular));
        button->setTitleColor(actions_[i].style == AlertActionStyle::destructive ? Color::rgb(1, 0.27, 0.23)
                                                                                 : Color::rgb(0.35, 0.65, 1));
        button->setBackgroundColor(Color::white(1, 0.04));
        // Each button captures its index; choose(i) rechecks the range at tap time.
        button->addAction(ControlEvent::touchUpInside, [weak, i] {
            if (auto self = weak.lock()) self->choose(i);
        });
        card_->addSubview(button);
        buttons_.push_back(button);
    }
}

void AlertController::viewDidAppear(bool) {
    // Its text (a name to change, say) is selected, so what the user types
    // replaces it; an arrow key or End keeps it and moves the caret.
    if (textFields_.empty()) return;
    // Only the first field takes the focus, even when there are several.
    textFields_.front()->becomeFirstResponder();
    textFields_.front()->selectAll();
}

void AlertController::viewDidLayoutSubviews() {
    const Rect area = view()->bounds();
    // For a window 200 points wide the alert is min(270, 200 - 24) = 176 wide with 144 for text;
    // max(..., 1.0) keeps the width positive in very narrow windows.
    const double width =
        std::min(style_ == Style::alert ? kAlertWidth : kSheetWidth, std::max(area.width - 2 * kMargin, 1.0));
    const double textWidth = width - 2 * kPadding;

    double y = kPadding;
    const double titleHeight = textHeight(title_, titleLabel_->font(), textWidth);
    titleLabel_->setFrame({kPadding, y, textWidth, titleHeight});
    y += titleHeight;
    const double messageHeight = textHeight(message_.value_or(""), messageLabel_->font(), textWidth);
    // A 4-point gap separates title and message only when there is a message.
    if (messageHeight > 0) y += 4;
    messageLabel_->setFrame({kPadding, y, textWidth, messageHeight});
    y += messageHeight + kPadding;
    for (auto& field : textFields_) {
        field->setFrame({kPadding, y, textWidth, kFieldHeight});
        // Each field adds 30 plus 8, so the last field also leaves an 8-point gap above the
        // buttons.
        y += kFieldHeight + 8;
    }
    for (auto& button : buttons_) {
        y += 1;  // a hairline between rows shows the card's colour
        button->setFrame({0, y, width, kButtonHeight});
        y += kButtonHeight;
    }
    // With a 20-point title, no message, one field and two buttons: 16 + 20 + 16 = 52, field to
    // 90, buttons at 91 and 136, height 180.
    const double height = y;

    // By default the card is centred in the window.
    double x = (area.width - width) / 2;
    double top = (area.height - height) / 2;
    if (style_ == Style::actionSheet) {
        // Beside its source, on the side with the most room.
        std::optional<Rect> anchor;
        // The anchor is used only while the source view still exists and sits in a window; the
        // source rect is turned into window coordinates.
        if (auto source = popoverSource.view.lock(); source && source->window())
            anchor = source->rectToWindow(popoverSource.rect);
        const Rect placed = placePopover(area, {width, height}, anchor, true, kMargin).frame;
        x = placed.x;
        top = placed.y;
    }
    card_->setFrame({x, top, width, height});
}

}  // namespace slate::ui
