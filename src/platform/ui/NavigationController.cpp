/*
 * Builds a container view holding the root's view beneath a bar, lays both out from the safe-area
 * top, and forwards appearance and size changes to the root; bar items set before loadView are
 * stored and installed with the bar.
 */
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
    installBarItems();
}

void NavigationController::setBarItems(std::shared_ptr<View> title, std::vector<std::shared_ptr<View>> left,
                                       std::vector<std::shared_ptr<View>> right) {
    // Old items leave the bar before the new ones replace them, so none is left behind.
    for (auto* items : {&barLeft_, &barRight_}) {
        for (auto& item : *items) item->removeFromSuperview();
    }
    if (barTitle_) barTitle_->removeFromSuperview();
    barTitle_ = std::move(title);
    barLeft_ = std::move(left);
    barRight_ = std::move(right);
    // Before the view loads there is no bar, so the items wait for loadView.
    if (bar_) {
        installBarItems();
        layoutBarItems();
    }
}

void NavigationController::installBarItems() {
    if (barTitle_) bar_->addSubview(barTitle_);
    for (auto* items : {&barLeft_, &barRight_}) {
        for (auto& item : *items) bar_->addSubview(item);
    }
}

void NavigationController::layoutBarItems() {
    constexpr double kInset = 8;
    const Rect area = bar_->bounds();
    // Items sit in the bottom kBarHeight points of the bar, under the safe area: a 91-point bar
    // puts them at 47.
    const double top = std::max(area.height - kBarHeight, 0.0);
    const double height = std::min(area.height, kBarHeight);
    double left = kInset;
    for (auto& item : barLeft_) {
        // Each item keeps the width it already has, so items must be sized before they are set.
        const double width = item->bounds().width;
        item->setFrame({left, top, width, height});
        left += width + kInset;
    }
    double right = area.width - kInset;
    for (auto& item : barRight_) {
        const double width = item->bounds().width;
        right -= width;
        item->setFrame({right, top, width, height});
        right -= kInset;
    }
    if (barTitle_) {
        // Centred in the bar, as wide as the items on both sides allow.
        const double side = std::max(left, area.width - right);
        barTitle_->setFrame({side, top, std::max(area.width - 2 * side, 1.0), height});
    }
}

void NavigationController::viewDidLayoutSubviews() {
    const Rect area = view()->bounds();
    // With a 47-point safe-area top on an 800-point view, the bar ends at 91 and the root gets the
    // 709 points below.
    const double barBottom = std::min(area.height, view()->safeAreaInsets().top + kBarHeight);
    bar_->setFrame({0, 0, area.width, barBottom});
    layoutBarItems();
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
        // Uses the current safe-area top, so the root hears the size left under the bar.
        const double barBottom = std::min(size.height, view()->safeAreaInsets().top + kBarHeight);
        root_->viewWillTransition({size.width, size.height - barBottom});
    }
}

}  // namespace slate::ui
