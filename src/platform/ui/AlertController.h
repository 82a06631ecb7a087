#pragma once
// A question or a menu as a record: a title, an optional message and a list
// of actions. Presented as an alert (a card in the middle of a dimmed
// window) or as an action sheet (a card beside its popover source). Choosing
// an action dismisses the controller and then runs the action's handler; a
// touch beside an action sheet closes it as its cancel action would.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextField.h"
#include "platform/ui/ViewController.h"

namespace slate::ui {

enum class AlertActionStyle { normal, cancel, destructive };

struct AlertAction {
    std::string title;
    AlertActionStyle style = AlertActionStyle::normal;
    std::function<void()> handler;  // may be empty
};

class AlertController : public ViewController {
public:
    enum class Style { alert, actionSheet };

    static std::shared_ptr<AlertController> create(std::string title, std::optional<std::string> message,
                                                   Style style = Style::alert);

    const std::string& title() const { return title_; }
    const std::optional<std::string>& message() const { return message_; }
    Style preferredStyle() const { return style_; }
    void addAction(AlertAction action);
    const std::vector<AlertAction>& actions() const { return actions_; }
    // A text entry shown between the message and the actions (alerts only);
    // added, like the actions, before the alert is presented. The first one
    // has the focus, its text selected, once the alert has appeared.
    std::shared_ptr<TextField> addTextField();
    const std::vector<std::shared_ptr<TextField>>& textFields() const { return textFields_; }
    // The action that Return chooses while the alert's one text field has
    // the focus (saving a name typed there, say); false when there is no
    // action of that title. Without one, Return chooses nothing.
    bool setPreferredAction(std::string_view title);
    std::optional<std::size_t> preferredAction() const { return preferredAction_; }

    // The user picks an action: false when it does not exist or the alert is
    // not presented; otherwise the alert is dismissed, then the handler runs.
    bool choose(std::size_t index);
    bool choose(std::string_view title);

    void loadView() override;
    void viewDidLayoutSubviews() override;
    // The first text field takes the keyboard focus with its text
    // selected, so typing goes there without a tap.
    void viewDidAppear(bool animated) override;

    // Created through create().
    AlertController(std::string title, std::optional<std::string> message, Style style);

private:
    void closeFromOutside();
    // A key that reached the card from its text field: Return chooses the
    // preferred action when there is one field.
    bool handleFieldKey(const KeyEvent& event);

    std::string title_;
    std::optional<std::string> message_;
    Style style_;
    std::vector<AlertAction> actions_;
    std::vector<std::shared_ptr<TextField>> textFields_;
    std::optional<std::size_t> preferredAction_;

    std::shared_ptr<View> card_;
    std::shared_ptr<Label> titleLabel_;
    std::shared_ptr<Label> messageLabel_;
    std::vector<std::shared_ptr<Button>> buttons_;
};

}  // namespace slate::ui
