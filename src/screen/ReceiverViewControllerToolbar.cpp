// The tool strip's buttons, the floating action bar that shows them and
// collapses by itself, and the input-mode menu.
#include "platform/Log.h"
#include "platform/ui/Window.h"
#include "screen/ActionIcon.h"
#include "screen/IconMenuController.h"
#include "screen/ReceiverViewController.h"
#include "screen/TemplateTint.h"

namespace slate {

// Tests the first preferred language as a prefix, because rfind with start position 0 only matches
// at index 0. For example "zh-Hans" gives true and "en-US" gives false. An empty language list
// gives false.
bool ReceiverViewController::prefersChinese() const {
    const auto& languages = services_.preferredLanguages;
    return !languages.empty() && languages.front().rfind("zh", 0) == 0;
}

void ReceiverViewController::buildToolbar() {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // Turns a member-function pointer into a tap handler that holds only a weak pointer, so the
    // buttons never keep the controller alive. A tap that arrives after the controller is
    // destroyed does nothing.
    auto on = [weak](void (ReceiverViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) (self.get()->*method)();
        };
    };
    // Computed once while the toolbar is built. Only the help and account titles follow it; the
    // other titles are fixed strings.
    const bool chinese = prefersChinese();
    remoteButton->setTitle("电脑列表");
    remoteButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showRemote));
    // The mode button gets its title from updateModeTitle(), after the bar
    // has chosen the tiles' icons: it keeps the grid.
    modeButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showModes));
    // The media screen comes later: its tile shows and does nothing yet. The
    // tools tile opens the side tools (SideTools.cpp).
    windowButton->setTitle("窗口");
    windowButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showWindowMenu));
    mediaButton->setTitle("音视频");
    mediaButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showMediaMenu));
    zoomButton->setTitle("画面适配");
    zoomButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showVideoSizingMenu));
    connectionInfoButton->setTitle("连接信息");
    connectionInfoButton->addAction(ui::ControlEvent::touchUpInside,
                                    on(&ReceiverViewController::showConnectionInfo));
    helpButton->setTitle(chinese ? "帮助" : "Help");
    helpButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showHelp));
    toolsButton->setTitle("更多");
    accountButton->setTitle(chinese ? "账号" : "Account");
    accountButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showAccount));
    // The order here is the order handed to the floating bar. This list must be filled before
    // floatingBar() is first called below, since the bar is created from it on that first call.
    toolbar = {remoteButton,         modeButton, windowButton, mediaButton,  zoomButton,
               connectionInfoButton, helpButton, toolsButton,  accountButton};
    // Applies the same white medium 14-point title style to all nine buttons in the list.
    for (auto& button : toolbar) {
        button->setTitleColor(ui::Color::white(1));
        button->setTitleFont(ui::Font::system(14, ui::FontWeight::medium));
    }

    keyboardButton->setBackgroundColor(ui::Color::white(0.12, 0.9));
    // Must exist before floatingBar() runs, because the bar is created with this battery view.
    localBattery = LocalBatteryView::create({0, 0, 66, 44}, PowerSupplyBattery(services_.powerSupplyRoot),
                                            runtime_.main(), 2);

    // This first call creates the bar, which captures the current toolbar list, the battery view
    // and the language choice.
    auto& bar = floatingBar();
    // The callback holds a weak pointer, so a toggle from the bar after the controller is gone is
    // ignored.
    bar->onToggle = [weak] {
        auto self = weak.lock();
        if (!self) return;
        log::info("Screen", "QLCowork control=toggle-main-toolbar");
        self->toggleFloatingToolbar();
    };
    // Every touch on the bar reports the current uptime to the policy, so the auto-collapse
    // countdown restarts from the last interaction.
    bar->onInteraction = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->toolbarPolicy.interaction(self->runtime_.uptime());
    };
    workspaceView->addSubview(bar->panel());
    workspaceView->addSubview(bar->launcher());
    bar->keyboard = keyboardButton;
    workspaceView->addSubview(keyboardButton);
    // The keyboard button shows only while the bar is collapsed; this sets its starting state.
    keyboardButton->setHidden(bar->expanded());

    // The cowork entry sits under the keyboard button; hidden until a
    // computer is connected.
    coworkButton = std::make_shared<ui::Button>();
    coworkButton->setImage(tintTemplate(ActionIcon::image(11, 18), kCoworkButtonTint));
    coworkButton->setAccessibilityLabel("切换电脑");
    coworkButton->setAccessibilityHint("打开双机协同窗口");
    coworkButton->setBackgroundColor(ui::Color::white(0.12, 0.9));
    coworkButton->setCornerRadius(22);
    coworkButton->setHidden(true);
    coworkButton->addAction(ui::ControlEvent::touchUpInside, on(&ReceiverViewController::showCoworkSwitcher));
    workspaceView->addSubview(coworkButton);
}

// Creates the bar lazily, on the first call only. Later changes to the toolbar list or the
// language never reach a bar that already exists.
const std::shared_ptr<FloatingActionBar>& ReceiverViewController::floatingBar() {
    if (!floatingBar_) {
        floatingBar_ = FloatingActionBar::create(toolbar, localBattery, runtime_.main(), prefersChinese(), 2);
    }
    return floatingBar_;
}

// Matches by the current title and returns the first hit, or nullptr. The help and account titles
// depend on the language, and modeButton has no title until updateModeTitle() sets one.
std::shared_ptr<ui::Button> ReceiverViewController::toolbarButton(std::string_view title) const {
    for (const auto& button : toolbar) {
        if (button->title() == title) return button;
    }
    return nullptr;
}

void ReceiverViewController::layoutFloatingBar() {
    const auto [area, safe] = floatingBarAreaAboveKeyboard();
    // Runs before the hidden state is read, so the space reserved below matches the cowork
    // button's current visibility.
    updateCoworkButton();
    // The cowork button sits under the keyboard button: the keyboard column
    // makes room for it and the panel moves left of that column.
    const bool cowork = coworkButton && !coworkButton->isHidden();
    // The 50 points matches the 44-point cowork button plus the 6-point gap it gets below the
    // keyboard button.
    floatingBar()->layout(area, safe, cowork ? 50 : 0);
    if (coworkButton) {
        // Reads the keyboard frame after the bar's layout call, so the cowork button follows
        // wherever the keyboard button now sits. Example: a keyboard frame at x 100, width 44,
        // maxY 300 has midX 122, which places the cowork button at (100, 306, 44, 44).
        const ui::Rect key = keyboardButton->frame();
        coworkButton->setFrame({key.midX() - 22, key.maxY() + 6, 44, 44});
    }
}

void ReceiverViewController::expandFloatingToolbar() {
    log::info("Screen", "floating bar expanded");
    // The policy records the expansion time first. startToolbarTimer() returns early unless the
    // policy already reports expanded.
    toolbarPolicy.expand(runtime_.uptime());
    floatingBar()->setExpanded(true, true, runtime_.application().isReduceMotionEnabled());
    view()->setNeedsLayout();
    startToolbarTimer();
}

void ReceiverViewController::collapseFloatingToolbar(bool animated) {
    log::info("Screen", "floating bar collapsed");
    toolbarPolicy.collapse();
    floatingBar()->setExpanded(false, animated, runtime_.application().isReduceMotionEnabled());
    view()->setNeedsLayout();
    // Dropping the timer stops further ticks. It is recreated only by the next expand.
    toolbarTimer.reset();
}

void ReceiverViewController::toggleFloatingToolbar() {
    // Decides from the policy's state, not from the bar's own expanded flag.
    if (toolbarPolicy.expanded) {
        collapseFloatingToolbar(true);
    } else {
        expandFloatingToolbar();
    }
}

void ReceiverViewController::startToolbarTimer() {
    // Guards against starting a second timer, running a timer for a collapsed bar, or running one
    // before the view exists.
    if (toolbarTimer || !toolbarPolicy.expanded || !isViewLoaded()) return;
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    toolbarTimer =
        std::make_unique<DispatchTimer>(runtime_.main(), FloatingToolbarPolicy::kTickSeconds, [weak] {
            if (auto self = weak.lock()) self->toolbarTick();
        });
}

// Any of these conditions keeps the bar open: a presented screen, a keyboard that is requested or
// showing, a drag on the bar, an inactive app, or a workspace that is off-window. The policy
// receives this flag on each tick.
bool ReceiverViewController::toolbarBlocked() {
    return presentedViewController() || keyboardRequested || keyboardHeight > 0 ||
           floatingBar()->isTracking() || !runtime_.application().isActive() || !workspaceView->window();
}

void ReceiverViewController::toolbarTick() {
    // Collapses only when the policy returns collapse. Otherwise the timer keeps ticking.
    if (toolbarPolicy.tick(runtime_.uptime(), toolbarBlocked()) ==
        FloatingToolbarPolicy::TickResult::collapse) {
        collapseFloatingToolbar(true);
    }
}

void ReceiverViewController::showModes() {
    // Uses the window's size when the view is attached to a window, and falls back to the view's
    // own bounds otherwise.
    const ui::Size screen = view()->window() ? view()->window()->size() : view()->bounds().size();
    auto menu = IconMenuController::create("模式", std::nullopt, screen);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // When the host controls the input mode, the row reflects the host-reported nativeTouch state.
    // Otherwise it reflects the local inputMode.
    const bool touchLike = hostSwitchesInputMode() ? nativeTouch : inputMode == InputMode::touch;
    menu->addAction(std::make_shared<IconMenuAction>(
        std::string("触控模式\n") + (touchLike ? "切换为鼠标" : "切换为触控"), IconMenuAction::Style::normal,
        [weak](IconMenuAction&) {
            if (auto self = weak.lock()) self->toggleMode();
        }));
    if (auto display = displayModeAction()) menu->addAction(std::move(display));
    // Indexed by the VideoSizingMode value, so these names must stay in that enum's order, values
    // 0 to 2.
    static constexpr const char* kSizingNames[] = {"保持比例", "完整铺满", "等比铺满"};
    menu->addAction(std::make_shared<IconMenuAction>(
        std::string("画面适配\n") + kSizingNames[static_cast<int>(VideoSizingMode::Value(videoSizing))],
        IconMenuAction::Style::normal, [weak](IconMenuAction&) {
            auto self = weak.lock();
            if (!self) return;
            // After the mode menu has gone, so the sizing menu can show.
            self->runtime_.main().async([weak] {
                if (auto again = weak.lock()) again->showVideoSizingMenu();
            });
        }));
    menu->addAction(std::make_shared<IconMenuAction>(
        std::string("屏幕方向\n") + std::string(kScreenDirectionTitles[static_cast<int>(screenDirection)]),
        IconMenuAction::Style::normal, [weak](IconMenuAction&) {
            auto self = weak.lock();
            if (!self) return;
            // After the mode menu has gone, so the direction menu can show.
            self->runtime_.main().async([weak] {
                if (auto again = weak.lock()) again->showScreenDirections();
            });
        }));
    menu->popoverSource = {modeButton, modeButton->bounds()};
    present(menu, true);
}

std::shared_ptr<IconMenuAction> ReceiverViewController::displayModeAction() {
    // The row appears only when the host reports the displayMode capability. A Windows host
    // without the boolean flag gets no row.
    if (!sideCapability("displayMode", false)) return nullptr;
    // Any current mode other than mirror targets mirror. When the mode is neither mirror nor
    // extend, the row keeps its waiting text and stays disabled.
    const bool known = displayMode == "mirror" || displayMode == "extend";
    const std::string target = displayMode == "mirror" ? "extend" : "mirror";
    std::string detail = "等待主机就绪";
    bool enabled = false;
    if (known) {
        if (target == "mirror") {
            detail = "切换为镜像";
        } else if (extendAvailable) {
            detail = "切换为扩展";
        } else {
            detail = sideHost == "Windows" ? "需 Windows 组件" : "扩展暂不可用";
        }
        // Example: when displayMode is "extend", the target is mirror, and the row is enabled
        // unless a transition is running.
        enabled = !displayTransitioning && (target == "mirror" || extendAvailable);
    }
    // The request is only for the computer whose picture the menu was
    // opened over.
    const auto host = receiver->displayHostPresentation();
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    auto action = std::make_shared<IconMenuAction>(
        "显示模式\n" + detail, IconMenuAction::Style::normal, [weak, target, host](IconMenuAction&) {
            if (auto self = weak.lock()) self->requestDisplayMode(target, host);
        });
    action->isEnabled = enabled;
    return action;
}

void ReceiverViewController::requestDisplayMode(const std::string& target,
                                                const std::optional<std::string>& host) {
    // Returns without any message when the request is already satisfied, already in progress, or
    // impossible.
    if (!receiver->isConnected() || displayTransitioning || target == displayMode ||
        (target != "mirror" && !extendAvailable))
        return;
    const auto current = receiver->displayHostPresentation();
    // A missing host on either side, or a different host, counts as a change and only shows a
    // toast.
    if (!host || !current || *host != *current) {
        showSideToast("当前电脑已变化，请重新打开模式菜单。");
        return;
    }
    receiver->sendSideDisplayMode(target, host);
}

void ReceiverViewController::toggleMode() {
    // Ends any pointer, canvas or held-press gesture in progress, so none of them carries over
    // into the other mode.
    cancelNativePointer();
    cancelCanvasInput();
    endHeldMousePress();
    panAction = PanAction::none;
    if (hostSwitchesInputMode()) {
        // The host decides; its answer arrives as an input-support change,
        // which sets the local mode.
        receiver->setHostInputMode(nativeTouch ? "desktop" : "touch");
        return;
    }
    inputMode = inputMode == InputMode::touch ? InputMode::mouse : InputMode::touch;
    (void)services_.defaults->set(kInputModeKey, std::int64_t(inputMode == InputMode::mouse ? 1 : 0));
    updateModeTitle();
}

bool ReceiverViewController::sideCapability(const std::string& name, bool legacy) const {
    const auto it = sideCapabilities.find(name);
    // An explicit boolean from the host always wins, and a non-boolean value is ignored. Without
    // one, Windows hosts get false and other hosts get the legacy default.
    if (it != sideCapabilities.end() && it->is_boolean()) return it->get<bool>();
    return sideHost == "Windows" ? false : legacy;
}

bool ReceiverViewController::hostSwitchesInputMode() const {
    return sideHost == "Windows" && sideCapability("inputMode", false);
}

void ReceiverViewController::showAccount() {
    // Not over a menu or panel still shown.
    if (!services_.makeAccountScreen || presentedViewController()) return;
    if (auto screen = services_.makeAccountScreen()) present(std::move(screen), true);
}

}  // namespace slate
