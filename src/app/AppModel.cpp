/*
 * Runs the headless screen life cycle: a window shows its root only once visible, a screen loads
 * on its first appearance, and activation observers run on each becomeActive.
 */
#include "app/AppModel.h"

namespace slate::app {

void ViewController::appear() {
    if (!loaded_) {
        loaded_ = true;
        viewDidLoad();
    }
    viewDidAppear();
}

bool ViewController::chooseAlertAction(std::size_t index) {
    if (!alert_ || index >= alert_->actions.size()) return false;
    // The alert is cleared before its handler runs, so the handler may present another alert.
    auto handler = std::move(alert_->actions[index].handler);
    alert_.reset();
    if (handler) handler();
    return true;
}

void Window::setRootViewController(std::shared_ptr<ViewController> root) {
    root_ = std::move(root);
    if (visible_ && root_) root_->appear();
}

void Window::makeKeyAndVisible() {
    if (visible_) return;
    visible_ = true;
    if (root_) root_->appear();
}

void Application::addDidBecomeActiveObserver(std::function<void()> observer) {
    didBecomeActive_.push_back(std::move(observer));
}

void Application::becomeActive() {
    active_ = true;
    // A copy: an observer may add another while we go through the list.
    auto observers = didBecomeActive_;
    for (auto& observer : observers) observer();
}

}  // namespace slate::app
