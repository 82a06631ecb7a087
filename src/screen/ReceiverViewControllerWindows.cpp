// Moving a host window between the host's screen and this one: the window
// button and its direction sheet, the list request, the picker with its
// 30 s expiry, and the move request. Every request and answer is bound to
// the receiver's window-transfer context of its moment and to one request
// id, so an answer from an older link or an older request changes nothing.
#include "platform/Uuid.h"
#include "screen/ReceiverViewController.h"
#include "screen/WindowListPicker.h"

namespace slate {

namespace {

// Seconds a shown window list stays usable. It serves as both the picker's expiry timer and the
// deadline for the move request.
constexpr double kListLifetime = 30;

}  // namespace

// Differs from windowButtonEnabled() below: this one also needs the app to be active, while the
// button instead needs the secure keyboard to be unlocked.
bool ReceiverViewController::windowTransferReady() {
    return runtime_.application().isActive() && receiver->isConnected() && displayMode == "extend" &&
           !displayTransitioning;
}

bool ReceiverViewController::windowButtonEnabled() const {
    return !secureKeyboard.locked && receiver->isConnected() && displayMode == "extend" &&
           !displayTransitioning;
}

void ReceiverViewController::refreshWindowButtons() {
    const bool enabled = windowButtonEnabled();
    windowButton->setEnabled(enabled);
    // The button stays visible when unavailable and is only dimmed to 0.4 alpha.
    windowButton->setAlpha(enabled ? 1 : 0.4);
}

void ReceiverViewController::dismissWindowMenu() {
    // Clears windowMenu before dismissing, so callbacks that compare windowMenu with their picker
    // see a mismatch and stop. Dismissal happens only if the menu is still presented.
    auto menu = std::move(windowMenu);
    windowMenu.reset();
    if (menu && menu->presentingViewController()) menu->dismiss(false);
}

void ReceiverViewController::clearWindowTransfer(bool resetCapability) {
    windowRequest.clear();
    dismissWindowMenu();
    // Without a reset, the capability and its context survive. With a reset, requests are refused
    // until a new capability message arrives.
    if (!resetCapability) return;
    windowAllowed.reset();
    windowContext.clear();
}

void ReceiverViewController::showWindowMenu() {
    if (!windowTransferReady()) return;
    // Drops any pending request id, so late answers to it are ignored from now on.
    clearWindowTransfer(false);
    const std::string context = receiver->windowTransferContext();
    auto sheet =
        ui::AlertController::create("窗口", "选择窗口移动方向", ui::AlertController::Style::actionSheet);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    for (const auto& [title, direction] : {std::pair{"移入", "in"}, std::pair{"移出", "out"}}) {
        sheet->addAction(
            {title, ui::AlertActionStyle::normal, [weak, context, direction = std::string(direction)] {
                 auto self = weak.lock();
                 // A sheet left open across a new host link asks nothing.
                 if (self && self->receiver->windowTransferContext() == context)
                     self->requestWindows(direction);
             }});
    }
    sheet->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    sheet->popoverSource = {windowButton, windowButton->bounds()};
    windowMenu = sheet;
    present(sheet, true);
}

void ReceiverViewController::requestWindows(const std::string& direction) {
    windowRequest.clear();
    dismissWindowMenu();
    if (!windowTransferReady()) {
        showSideToast("请先连接电脑并开启扩展屏");
        return;
    }
    // An unknown capability (no value) and an explicit false both refuse. So does a capability
    // learned on an earlier link context.
    if (windowContext != receiver->windowTransferContext() || windowAllowed != true) {
        showSideToast("请升级电脑助手以使用窗口移入 / 移出");
        return;
    }
    // Each request gets a new lowercase id, and answers must echo it back.
    windowRequest = uuid::randomLower();
    windowDirection = direction;
    sendWindowTransfer({{"type", "sideWindowList"}, {"requestID", windowRequest}, {"direction", direction}},
                       windowContext, std::nullopt);
}

void ReceiverViewController::sendWindowTransfer(const nlohmann::json& message, const std::string& context,
                                                std::optional<double> expires) {
    const auto requestID = message.find("requestID");
    // A message without a requestID yields no id and is never sent.
    const auto id = WindowTransferPolicy::uuid(requestID == message.end() ? nullptr : &*requestID);
    if (!receiver->isConnected() || secureKeyboard.locked || !id || *id != windowRequest ||
        context != receiver->windowTransferContext() || windowAllowed != true || !windowTransferReady() ||
        (expires && !(*expires > runtime_.uptime()))) {
        return;
    }
    // Bound to this side generation: a message queued for a link that has
    // since been replaced is dropped by the receiver.
    receiver->sendControl(message, receiver->sideGeneration());
}

void ReceiverViewController::receiveWindowTransfer(const nlohmann::json& message) {
    if (!runtime_.application().isActive() || !message.is_object()) return;
    const auto typeField = message.find("type");
    if (typeField == message.end() || !typeField->is_string()) return;
    const std::string& type = typeField->get_ref<const std::string&>();

    if (type == "sideWindowCapability") {
        const auto allowed = WindowTransferPolicy::capability(message);
        const std::string context = receiver->windowTransferContext();
        // A duplicate capability for the same context changes nothing. Any change clears the
        // pending request and the menu before the new values are stored.
        if (allowed == windowAllowed && context == windowContext) return;
        clearWindowTransfer(true);
        windowAllowed = allowed;
        windowContext = context;
        return;
    }

    const auto requestField = message.find("requestID");
    const auto requestID =
        WindowTransferPolicy::uuid(requestField == message.end() ? nullptr : &*requestField);
    // An answer must carry the pending id, arrive under the same context and capability, and find
    // the screen still extended; otherwise it is dropped.
    if (!requestID || windowRequest.empty() || *requestID != windowRequest ||
        windowContext != receiver->windowTransferContext() || windowAllowed != true ||
        displayMode != "extend" || displayTransitioning) {
        return;
    }
    // A result ends the request whether the move succeeded or not. When the host sends no text, a
    // default toast is shown.
    if (type == "sideWindowResult") {
        windowRequest.clear();
        dismissWindowMenu();
        const auto text = message.find("message");
        showSideToast(text != message.end() && text->is_string() ? text->get<std::string>() : "操作完成");
        return;
    }
    if (type != "sideWindowList") return;
    // A malformed list is ignored; the request stays until the user starts over.
    if (auto list = WindowTransferPolicy::parse(message, windowDirection)) showWindowList(std::move(*list));
}

void ReceiverViewController::showWindowList(WindowTransferPolicy::List list) {
    // Example: a list shown at uptime 100 expires at 130. A selection made at 131 is ignored, and
    // the timer calls expire() at 130.
    const double expires = runtime_.uptime() + kListLifetime;
    auto picker = WindowListPicker::create(std::move(list.items), windowDirection);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    std::weak_ptr<WindowListPicker> weakPicker = picker;
    // Snapshots of the request's state at show time; each callback compares them with the live
    // state.
    const std::string id = windowRequest;
    const std::string context = windowContext;
    const std::string direction = windowDirection;

    picker->onSelect = [weak, weakPicker, id, context, expires, listID = list.listID,
                        direction](const std::string& windowID) {
        auto self = weak.lock();
        auto shown = weakPicker.lock();
        // Only the picker that is still the current windowMenu may act.
        if (!self || !shown || self->windowMenu != shown) return;
        if (!uuid::isCanonicalLower(id) || id != self->windowRequest ||
            context != self->receiver->windowTransferContext() || self->windowAllowed != true ||
            !self->windowTransferReady() || !(expires > self->runtime_.uptime())) {
            return;
        }
        // Blocks further taps while the picker dismisses, so one list cannot send two moves.
        shown->view()->setUserInteractionEnabled(false);
        shown->dismiss(true);
        self->windowMenu.reset();
        // The move gets a new id, so late list answers to the old id are dropped. The result must
        // echo this new id.
        self->windowRequest = uuid::randomLower();
        self->sendWindowTransfer({{"type", "sideWindowMove"},
                                  {"requestID", self->windowRequest},
                                  {"listID", listID},
                                  {"direction", direction},
                                  {"windowID", windowID}},
                                 context, expires);
    };
    picker->onCancel = [weak, weakPicker, id] {
        auto self = weak.lock();
        if (!self) return;
        auto shown = weakPicker.lock();
        if (self->windowMenu != shown || id != self->windowRequest) return;
        self->windowRequest.clear();
        self->dismissWindowMenu();
    };
    picker->onRefresh = [weak, weakPicker, id, direction] {
        auto self = weak.lock();
        auto shown = weakPicker.lock();
        if (!self || !shown || self->windowMenu != shown || id != self->windowRequest) return;
        shown->view()->setUserInteractionEnabled(false);
        // Asks again only after the dismissal completes, and only if no other request has replaced
        // this one.
        shown->dismiss(true, [weak, id, direction] {
            auto again = weak.lock();
            if (again && again->windowRequest == id) again->requestWindows(direction);
        });
    };

    // Replaces the direction sheet or any earlier picker before presenting the new one.
    dismissWindowMenu();
    windowMenu = picker;
    present(picker, true);

    // Expires the picker only if it is still current and its request is still pending.
    runtime_.main().asyncAfter(kListLifetime, [weak, weakPicker, id] {
        auto self = weak.lock();
        auto shown = weakPicker.lock();
        if (self && shown && self->windowRequest == id && self->windowMenu == shown) shown->expire();
    });
}

}  // namespace slate
