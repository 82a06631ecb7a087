// The navigation container: its root screen under the bar, sharing the
// container's life cycle, layout and size changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/NavigationController.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {
namespace {

class Screen final : public ViewController {
public:
    std::vector<std::string> log;
    void viewDidLoad() override { log.push_back("load"); }
    void viewWillAppear(bool) override { log.push_back("willAppear"); }
    void viewDidAppear(bool) override {
        // Already placed under the bar by the time it appears.
        log.push_back("didAppear@" + std::to_string(int(view()->frame().y)));
    }
    void viewWillDisappear(bool) override { log.push_back("willDisappear"); }
    void viewDidDisappear(bool) override { log.push_back("didDisappear"); }
    void viewDidLayoutSubviews() override { log.push_back("layout"); }
    void viewWillTransition(Size size) override {
        log.push_back("transition " + std::to_string(int(size.width)) + "x" +
                      std::to_string(int(size.height)));
    }
};

TEST(Navigation, TheRootScreenLivesUnderTheBarWithTheContainer) {
    Window window({400, 300});
    window.setSafeAreaInsets({20, 0, 0, 0});
    auto screen = std::make_shared<Screen>();
    auto navigation = NavigationController::create(screen);
    window.setRootViewController(navigation);
    window.makeKeyAndVisible();

    EXPECT_EQ(screen->log, (std::vector<std::string>{"load", "willAppear", "layout", "didAppear@64"}));
    EXPECT_EQ(navigation->navigationBar()->frame(), (Rect{0, 0, 400, 64}));
    EXPECT_EQ(screen->view()->frame(), (Rect{0, 64, 400, 236}));
    EXPECT_EQ(screen->window(), &window);
    // Touches below the bar reach the screen; the bar is drawn above it.
    EXPECT_EQ(window.hitTest({200, 150}), screen->view().get());
    EXPECT_EQ(window.hitTest({200, 30}), navigation->navigationBar().get());

    // A new window size reaches the screen as the area it will have.
    screen->log.clear();
    window.setSize({300, 500});
    window.layoutIfNeeded();
    EXPECT_EQ(screen->log, (std::vector<std::string>{"transition 300x436", "layout"}));
    EXPECT_EQ(screen->view()->frame(), (Rect{0, 64, 300, 436}));

    // The safe area moves the bar's bottom and the screen with it.
    window.setSafeAreaInsets({0, 0, 0, 0});
    window.layoutIfNeeded();
    EXPECT_EQ(screen->view()->frame(), (Rect{0, 44, 300, 456}));

    // Replacing the window's root takes the screen away with the container.
    screen->log.clear();
    window.setRootViewController(std::make_shared<ViewController>());
    EXPECT_EQ(screen->log, (std::vector<std::string>{"willDisappear", "didDisappear"}));
    EXPECT_EQ(screen->window(), nullptr);
}

}  // namespace
}  // namespace slate::ui
