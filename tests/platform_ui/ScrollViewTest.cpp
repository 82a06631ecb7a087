// The scroll view: the wheel, a dragging finger and size changes move the
// content within its limits, and taps reach the content where it is shown.
#include <gtest/gtest.h>

#include <memory>

#include "platform/ui/Button.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {
namespace {

struct ScrollFixture : ::testing::Test {
    Window window{{300, 200}};
    std::shared_ptr<ViewController> controller = std::make_shared<ViewController>();
    std::shared_ptr<ScrollView> scroll = std::make_shared<ScrollView>();

    void SetUp() override {
        window.setRootViewController(controller);
        window.makeKeyAndVisible();
        scroll->setFrame({0, 0, 300, 200});
        controller->view()->addSubview(scroll);
        scroll->setContentSize({300, 1000});
        window.layoutIfNeeded();
    }
    void wheel(double dy) {
        PointerEvent e;
        e.kind = PointerEvent::Kind::scroll;
        e.location = {150, 100};
        e.scrollDelta = {0, dy};
        window.sendPointer(e);
    }
    void drag(std::uint64_t id, double fromY, double toY) {
        window.sendTouch({id, TouchPhase::began, {150, fromY}, TouchType::direct, 0, 0});
        window.sendTouch({id, TouchPhase::moved, {150, toY}, TouchType::direct, 0, 0});
        window.sendTouch({id, TouchPhase::ended, {150, toY}, TouchType::direct, 0, 0});
    }
};

TEST_F(ScrollFixture, WheelAndDragMoveTheContentWithinItsLimits) {
    wheel(-120);  // towards the end
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 120);
    wheel(-5000);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 800);  // 1000 - 200
    wheel(300);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 500);
    drag(1, 150, 50);  // the finger pulls the content up
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 600);
    drag(2, 20, 190);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 430);
    EXPECT_DOUBLE_EQ(scroll->contentOffset().x, 0);  // no width to move in

    // Growing taller than the content leaves nothing to scroll.
    scroll->setFrame({0, 0, 300, 1200});
    window.layoutIfNeeded();
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);
    scroll->setFrame({0, 0, 300, 200});
    wheel(-50);
    scroll->setContentSize({300, 100});
    EXPECT_DOUBLE_EQ(scroll->contentOffset().y, 0);
}

TEST_F(ScrollFixture, TapsReachTheContentWhereItIsShown) {
    int taps = 0;
    auto button = std::make_shared<Button>();
    button->setFrame({0, 600, 300, 50});
    button->addAction(ControlEvent::touchUpInside, [&] { ++taps; });
    scroll->contentView()->addSubview(button);

    window.sendTouch({1, TouchPhase::began, {150, 20}, TouchType::direct, 0, 0});
    window.sendTouch({1, TouchPhase::ended, {150, 20}, TouchType::direct, 0, 0});
    EXPECT_EQ(taps, 0);  // the button is below the visible part

    scroll->setContentOffset({0, 580});
    window.layoutIfNeeded();
    window.sendTouch({2, TouchPhase::began, {150, 40}, TouchType::direct, 0, 0});
    window.sendTouch({2, TouchPhase::ended, {150, 40}, TouchType::direct, 0, 0});
    EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace slate::ui
