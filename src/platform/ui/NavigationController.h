#pragma once
// A container that shows one screen, its root, beneath a navigation bar.
// The root's view fills the area under the bar (which itself reaches down
// from the top of the safe area), and the root hears the container's
// appearance and size changes as its own.
//
// Presentations go through the container: the window shows the chain
// presented from its root controller, so an alert or screen must be
// presented by the container, not by the screen inside it. Main queue only.

#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace slate::ui {

class NavigationController : public ViewController {
public:
    static constexpr double kBarHeight = 44;

    static std::shared_ptr<NavigationController> create(std::shared_ptr<ViewController> root);
    // Made through create().
    explicit NavigationController(std::shared_ptr<ViewController> root);

    const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
    // The bar across the top; null until the view loads.
    const std::shared_ptr<View>& navigationBar() const { return bar_; }
    // What the bar shows: a title view across its middle, and items (each
    // keeping its own width) from the left edge rightwards and from the
    // right edge leftwards, the first right item outermost.
    void setBarItems(std::shared_ptr<View> title, std::vector<std::shared_ptr<View>> left,
                     std::vector<std::shared_ptr<View>> right);

    void loadView() override;
    void viewDidLayoutSubviews() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void viewWillTransition(Size size) override;

private:
    std::shared_ptr<ViewController> root_;
    std::shared_ptr<View> bar_;
    std::shared_ptr<View> barTitle_;
    std::vector<std::shared_ptr<View>> barLeft_;
    std::vector<std::shared_ptr<View>> barRight_;

    void installBarItems();
    void layoutBarItems();
};

}  // namespace slate::ui
