#include "platform/ui/NavigationController.h"

#include <algorithm>

namespace slate::ui {

std::shared_ptr<NavigationController> NavigationController::create(std::shared_ptr<ViewController> root) {
    return std::make_shared<NavigationController>(std::move(root));
}

NavigationController::NavigationController(std::shared_ptr<ViewController> root) : root_(std::move(root)) {}

void NavigationController::loadView() {
    auto container = std::make_shared<View>();
    container->setBackgroundColor(Color::black());
    setView(container);
    // The root's view goes in first, so the bar stays above it.
    if (root_) container->addSubview(root_->view());
    bar_ = std::make_shared<View>();
    bar_->setBackgroundColor(Color::rgb(0.11, 0.11, 0.12, 0.97));
    container->addSubview(bar_);
}

void NavigationController::viewDidLayoutSubviews() {
    const Rect area = view()->bounds();
    const double barBottom = std::min(area.height, view()->safeAreaInsets().top + kBarHeight);
    bar_->setFrame({0, 0, area.width, barBottom});
    if (root_) root_->view()->setFrame({0, barBottom, area.width, area.height - barBottom});
}

void NavigationController::viewWillAppear(bool animated) {
    if (root_) root_->viewWillAppear(animated);
}

void NavigationController::viewDidAppear(bool animated) {
    if (root_) root_->viewDidAppear(animated);
}

void NavigationController::viewWillDisappear(bool animated) {
    if (root_) root_->viewWillDisappear(animated);
}

void NavigationController::viewDidDisappear(bool animated) {
    if (root_) root_->viewDidDisappear(animated);
}

void NavigationController::viewWillTransition(Size size) {
    if (root_ && root_->isViewLoaded()) {
        const double barBottom = std::min(size.height, view()->safeAreaInsets().top + kBarHeight);
        root_->viewWillTransition({size.width, size.height - barBottom});
    }
}

}  // namespace slate::ui
