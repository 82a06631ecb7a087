#pragma once
// The smallest headless application model the start-up needs: screens
// (view controllers) with a load/appear life cycle and a presented alert, a
// navigation container, the one window, and the application's active state
// with its activation observers. Everything here runs on the main queue.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace slate::app {

enum class Colour { clear, black };

struct AlertAction {
    enum class Style { normal, cancel };
    std::string title;
    Style style = Style::normal;
    std::function<void()> handler;
};

struct Alert {
    std::string title;
    std::vector<AlertAction> actions;
    bool animated = true;
};

class ViewController {
public:
    virtual ~ViewController() = default;

    // Called once, before the screen first appears.
    virtual void viewDidLoad() {}
    // Called each time the screen appears.
    virtual void viewDidAppear() {}

    // Loads the screen if needed, then tells it that it appeared.
    void appear();

    void present(Alert alert) { alert_ = std::move(alert); }
    const std::optional<Alert>& presentedAlert() const { return alert_; }
    // The user picks an action: the alert goes away, then its handler runs.
    // False when no alert or no such action is shown.
    bool chooseAlertAction(std::size_t index);

    Colour backgroundColour = Colour::clear;
    bool isLoaded() const { return loaded_; }

private:
    bool loaded_ = false;
    std::optional<Alert> alert_;
};

// Shows its root screen with a navigation bar.
class NavigationController final : public ViewController {
public:
    explicit NavigationController(std::shared_ptr<ViewController> root) : root_(std::move(root)) {}
    void viewDidAppear() override {
        if (root_) root_->appear();
    }
    const std::shared_ptr<ViewController>& root() const { return root_; }

private:
    std::shared_ptr<ViewController> root_;
};

class Window {
public:
    Colour backgroundColour = Colour::clear;

    // A plain replacement of the root, without a transition; a visible
    // window shows the new root at once.
    void setRootViewController(std::shared_ptr<ViewController> root);
    const std::shared_ptr<ViewController>& rootViewController() const { return root_; }

    void makeKeyAndVisible();
    bool isKeyAndVisible() const { return visible_; }

private:
    std::shared_ptr<ViewController> root_;
    bool visible_ = false;
};

// The application's active state and who hears of its activations.
class Application {
public:
    bool isActive() const { return active_; }
    void addDidBecomeActiveObserver(std::function<void()> observer);
    void becomeActive();
    void resignActive() { active_ = false; }

private:
    bool active_ = false;
    std::vector<std::function<void()>> didBecomeActive_;
};

}  // namespace slate::app
