// Moving host windows from the screen: the window button, the direction
// sheet, the list request and its answer, the picker with its 30 s expiry,
// the move request and the host's result, each bound to one request id and
// the receiver's window-transfer context.
#include <gtest/gtest.h>

#include "platform/Uuid.h"
#include "screen/ScreenRig.h"
#include "screen/WindowListPicker.h"

namespace slate {
namespace {

using nlohmann::json;
using test::ScreenRig;

constexpr const char* kList = "0b5c8a4e-9f2d-4e1a-8c3b-7d6e5f4a3b2c";
constexpr const char* kMail = "11111111-2222-4333-8444-555555555555";
constexpr const char* kNotes = "22222222-3333-4444-8555-666666666666";
constexpr const char* kAlpha = "33333333-4444-4555-8666-777777777777";
constexpr const char* kBlank = "44444444-5555-4666-8777-888888888888";

// A connected Windows host in extend mode that allows window transfer.
struct TransferRig : ScreenRig {
    ReceiverViewController& s;
    TransferRig() : s(show()) {
        receiver->connected = true;
        events().connectedDidChange(true);
        receiver->callbacks().onSideTools(true);
        sideDisplay("extend", false);
        receiver->callbacks().onWindowTransfer(
            {{"type", "sideWindowCapability"}, {"v", 2}, {"allowed", true}});
        time.drain();
    }
    void sideDisplay(const std::string& mode, bool transitioning) {
        receiver->callbacks().onSideState("sideDisplayState",
                                          {{"mode", mode}, {"transitioning", transitioning}});
    }
    std::shared_ptr<ui::Button> toolbarButton(std::string_view title) const { return s.toolbarButton(title); }
    std::shared_ptr<ui::ViewController> top() const {
        std::shared_ptr<ui::ViewController> c = screen;
        while (c->presentedViewController()) c = c->presentedViewController();
        return c;
    }
    std::shared_ptr<WindowListPicker> picker() const {
        return std::dynamic_pointer_cast<WindowListPicker>(top());
    }
    // The user opens the sheet and picks a direction; the list request sent.
    json askForList(const std::string& title = "移入") {
        s.showWindowMenu();
        auto sheet = topAlert();
        EXPECT_TRUE(sheet && sheet->title() == "窗口" && sheet->message() == "选择窗口移动方向");
        if (!sheet) return {};
        const std::size_t before = receiver->controls.size();
        EXPECT_TRUE(sheet->choose(title));
        EXPECT_EQ(receiver->controls.size(), before + 1);
        return receiver->controls.empty() ? json() : receiver->controls.back().message;
    }
    void answer(const json& request, json items) {
        receiver->callbacks().onWindowTransfer({{"type", "sideWindowList"},
                                                {"requestID", request["requestID"]},
                                                {"direction", request["direction"]},
                                                {"listID", kList},
                                                {"items", std::move(items)}});
    }
    static json items() {
        return json::array({{{"id", kNotes}, {"app", "Notes"}, {"title", "Shopping"}},
                            {{"id", kMail}, {"app", "Mail"}, {"title", "Inbox"}},
                            {{"id", kBlank}, {"app", "Notes"}, {"title", "   "}},
                            {{"id", kAlpha}, {"app", "Notes"}, {"title", "Agenda"}}});
    }
};

TEST(WindowTransfer, AListRequestShowsThePickerAndAPickSendsTheMove) {
    TransferRig rig;
    EXPECT_TRUE(rig.toolbarButton("窗口")->isEnabled());
    rig.receiver->sideGen = 7;
    const json request = rig.askForList();
    EXPECT_EQ(request["type"], "sideWindowList");
    EXPECT_EQ(request["direction"], "in");
    EXPECT_TRUE(uuid::isCanonicalLower(request["requestID"].get<std::string>()));
    EXPECT_EQ(rig.receiver->controls.back().generation, 7);
    EXPECT_EQ(rig.s.pendingWindowRequest(), request["requestID"].get<std::string>());

    rig.answer(request, TransferRig::items());
    auto picker = rig.picker();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->modalPresentationStyle, ui::ModalPresentationStyle::overFullScreen);
    // Applications and titles in order, with the count per application.
    EXPECT_EQ(picker->titleText(), "移入副屏 · 2 个应用 · 4 个窗口");
    ASSERT_EQ(picker->groups().size(), 2u);
    EXPECT_EQ(picker->headerText(0), "Mail · 1 个窗口");
    EXPECT_EQ(picker->headerText(1), "Notes · 3 个窗口");
    // Within Notes: "   " and "Agenda" and "Shopping" by scalar order.
    EXPECT_EQ(picker->rowText({1, 0}), "1. 无标题窗口");
    EXPECT_EQ(picker->rowText({1, 1}), "2. Agenda");
    EXPECT_EQ(picker->rowText({1, 2}), "3. Shopping");
    EXPECT_EQ(picker->tableView()->numberOfRows(1), 3u);
    EXPECT_EQ(picker->status()->text(), "请选择窗口；列表 30 秒后过期。");

    // Picking "Agenda" in the table sends the move for this list.
    rig.window.layoutIfNeeded();
    auto cell = picker->tableView()->cellForRow({1, 1});
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->textLabel()->text(), "2. Agenda");
    rig.window.tap(cell->rectToWindow(cell->bounds()).center());
    const json move = rig.receiver->controls.back().message;
    EXPECT_EQ(move["type"], "sideWindowMove");
    EXPECT_EQ(move["listID"], kList);
    EXPECT_EQ(move["direction"], "in");
    EXPECT_EQ(move["windowID"], kAlpha);
    EXPECT_NE(move["requestID"], request["requestID"]);
    EXPECT_EQ(rig.picker(), nullptr);  // closed

    // The host's result is shown; one without a text says "操作完成".
    rig.receiver->callbacks().onWindowTransfer(
        {{"type", "sideWindowResult"}, {"requestID", move["requestID"]}, {"message", "已移入副屏"}});
    EXPECT_EQ(rig.s.toastLabel()->text(), "已移入副屏");
    EXPECT_TRUE(rig.s.pendingWindowRequest().empty());
    const json again = rig.askForList("移出");
    rig.answer(again, json::array());
    rig.receiver->callbacks().onWindowTransfer(
        {{"type", "sideWindowResult"}, {"requestID", again["requestID"]}});
    EXPECT_EQ(rig.s.toastLabel()->text(), "操作完成");
}

TEST(WindowTransfer, RowsAndTheEmptyListReadAsTheySay) {
    TransferRig rig;
    auto picker = WindowListPicker::create({{kMail, "", "\u3000 \n"}, {kNotes, "Notes", "Shopping"}}, "out");
    picker->view();
    EXPECT_EQ(picker->headerText(0), "未知应用 · 1 个窗口");
    EXPECT_EQ(picker->rowText({0, 0}), "1. 无标题窗口");
    // The accessibility label keeps the title as it is.
    EXPECT_EQ(picker->rowAccessibilityLabel({0, 0}), "，窗口1，\u3000 \n，移出到主屏");
    EXPECT_EQ(picker->rowAccessibilityLabel({1, 0}), "Notes，窗口1，Shopping，移出到主屏");

    auto emptyIn = WindowListPicker::create({}, "in");
    emptyIn->view();
    EXPECT_EQ(emptyIn->status()->text(), "主屏暂无可移入的窗口，请在电脑打开窗口后刷新。");
    EXPECT_EQ(emptyIn->tableView()->numberOfSections(), 0u);
    auto emptyOut = WindowListPicker::create({}, "out");
    emptyOut->view();
    EXPECT_EQ(emptyOut->status()->text(), "副屏暂无可移出的窗口。");
    EXPECT_EQ(emptyOut->titleText(), "移出到主屏 · 0 个应用 · 0 个窗口");
}

TEST(WindowTransfer, AfterThirtySecondsTheListIsGreyAndAPickSendsNothing) {
    TransferRig rig;
    const json request = rig.askForList();
    rig.answer(request, TransferRig::items());
    auto picker = rig.picker();
    ASSERT_NE(picker, nullptr);
    rig.time.advance(29.9);
    EXPECT_FALSE(picker->isExpired());
    rig.time.advance(0.2);
    EXPECT_TRUE(picker->isExpired());
    EXPECT_EQ(picker->status()->text(), "列表已过期，请刷新后选择窗口。");
    auto cell = picker->tableView()->cellForRow({0, 0});
    EXPECT_EQ(cell->textLabel()->textColor(), ui::Color::gray());
    EXPECT_FALSE(cell->showsSelection());

    const std::size_t sent = rig.receiver->controls.size();
    picker->tableView()->selectRow({0, 0});
    EXPECT_EQ(rig.receiver->controls.size(), sent);
    EXPECT_EQ(rig.picker(), picker);  // still shown, for refresh or cancel
}

TEST(WindowTransfer, RefreshAsksAgainWithANewIdAndTheLateAnswerIsIgnored) {
    TransferRig rig;
    const json first = rig.askForList();
    rig.answer(first, TransferRig::items());
    auto picker = rig.picker();
    ASSERT_NE(picker, nullptr);
    picker->refreshTapped();
    ASSERT_EQ(rig.receiver->controls.size(), 2u);
    const json second = rig.receiver->controls.back().message;
    EXPECT_EQ(second["type"], "sideWindowList");
    EXPECT_EQ(second["direction"], "in");
    EXPECT_NE(second["requestID"], first["requestID"]);
    EXPECT_EQ(rig.picker(), nullptr);

    // A late answer to the first request shows nothing.
    rig.answer(first, TransferRig::items());
    EXPECT_EQ(rig.picker(), nullptr);
    // Malformed answers to the current one are ignored, and it stays pending.
    rig.answer(second, json::array({{{"id", "NOT-A-UUID"}, {"app", "A"}, {"title", "B"}}}));
    EXPECT_EQ(rig.picker(), nullptr);
    json wrongDirection = second;
    wrongDirection["direction"] = "out";
    rig.answer(wrongDirection, TransferRig::items());
    EXPECT_EQ(rig.picker(), nullptr);
    rig.answer(second, TransferRig::items());
    ASSERT_NE(rig.picker(), nullptr);

    // Cancel closes it and forgets the request.
    rig.picker()->cancelTapped();
    EXPECT_EQ(rig.picker(), nullptr);
    EXPECT_TRUE(rig.s.pendingWindowRequest().empty());
}

TEST(WindowTransfer, TheAnnouncementAndContextGateEveryStep) {
    TransferRig rig;
    const json request = rig.askForList();
    rig.answer(request, TransferRig::items());
    ASSERT_NE(rig.picker(), nullptr);

    // The same announcement again leaves the picker alone.
    rig.receiver->callbacks().onWindowTransfer(
        {{"type", "sideWindowCapability"}, {"v", 2}, {"allowed", true}});
    ASSERT_NE(rig.picker(), nullptr);
    // The context moved on (a new link): a pick sends nothing.
    rig.receiver->transferContext = "2:0";
    const std::size_t sent = rig.receiver->controls.size();
    rig.picker()->tableView()->selectRow({0, 0});
    EXPECT_EQ(rig.receiver->controls.size(), sent);
    // The announcement for the new context closes it.
    rig.receiver->callbacks().onWindowTransfer(
        {{"type", "sideWindowCapability"}, {"v", 2}, {"allowed", true}});
    EXPECT_EQ(rig.picker(), nullptr);

    // A host that refuses: no request leaves, the user is told.
    rig.receiver->callbacks().onWindowTransfer(
        {{"type", "sideWindowCapability"}, {"v", 2}, {"allowed", false}});
    rig.s.windowIn();
    EXPECT_EQ(rig.receiver->controls.size(), sent);
    EXPECT_EQ(rig.s.toastLabel()->text(), "请升级电脑助手以使用窗口移入 / 移出");

    // Out of extend mode the button is off and a request is refused.
    rig.sideDisplay("mirror", false);
    EXPECT_FALSE(rig.toolbarButton("窗口")->isEnabled());
    EXPECT_DOUBLE_EQ(rig.toolbarButton("窗口")->alpha(), 0.4);
    rig.s.showWindowMenu();
    EXPECT_EQ(rig.topAlert(), nullptr);
    rig.s.windowOut();
    EXPECT_EQ(rig.s.toastLabel()->text(), "请先连接电脑并开启扩展屏");
    EXPECT_EQ(rig.receiver->controls.size(), sent);
}

TEST(WindowTransfer, LockingTheSignInScreenClosesThePickerAndTheButton) {
    TransferRig rig;
    const json request = rig.askForList();
    rig.answer(request, TransferRig::items());
    ASSERT_NE(rig.picker(), nullptr);
    rig.receiver->callbacks().onSecureLoginState(true);
    EXPECT_EQ(rig.picker(), nullptr);
    EXPECT_TRUE(rig.s.pendingWindowRequest().empty());
    EXPECT_FALSE(rig.toolbarButton("窗口")->isEnabled());
    // The answer that arrives late finds no request.
    rig.answer(request, TransferRig::items());
    EXPECT_EQ(rig.picker(), nullptr);
}

}  // namespace
}  // namespace slate

namespace slate {
namespace {

TEST(WindowTransfer, AHostWithoutSideToolsLeavesTheButtonOff) {
    TransferRig rig;
    ASSERT_TRUE(rig.toolbarButton("窗口")->isEnabled());
    const nlohmann::json request = rig.askForList();
    rig.answer(request, TransferRig::items());
    ASSERT_NE(rig.picker(), nullptr);
    // The tools went away: the picker closes and the button is off, as the
    // host's display state went with them.
    rig.receiver->callbacks().onSideTools(false);
    EXPECT_EQ(rig.picker(), nullptr);
    EXPECT_FALSE(rig.toolbarButton("窗口")->isEnabled());
    EXPECT_DOUBLE_EQ(rig.toolbarButton("窗口")->alpha(), 0.4);
}

}  // namespace
}  // namespace slate
