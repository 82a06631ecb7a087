// The connection HUD strip and the connection information alert.
#include <algorithm>

#include "platform/ui/CairoPainter.h"
#include "screen/ConnectionInfo.h"
#include "screen/ReceiverViewController.h"

namespace slate {

namespace {
// Margin and strip height, in points.
constexpr double kHUDInset = 8;
constexpr double kHUDHeight = 25;
}  // namespace

bool ReceiverViewController::connectionHUDEnabled() const {
    // A missing preference counts as off.
    return services_.defaults->boolean(connectionHUDPreference).value_or(false);
}

void ReceiverViewController::configureConnectionHUD() {
    // The strip starts hidden and ignores touches, so gestures on the workspace are never caught
    // by it.
    connectionHUD->setHidden(true);
    connectionHUD->setUserInteractionEnabled(false);
    connectionHUD->setFont(ui::Font::monospacedDigitSystem(12, ui::FontWeight::medium));
    connectionHUD->setTextAlignment(ui::TextAlignment::center);
    connectionHUD->setTextColor(ui::Color::white(1));
    connectionHUD->setBackgroundColor(ui::Color::white(0, 0.5));
    connectionHUD->setCornerRadius(5);
    connectionHUD->setClipsToBounds(true);
    workspaceView->addSubview(connectionHUD);
    // The route-change callback is part of the receiver's callbacks, set
    // when the view has loaded.
    updateConnectionHUDTimer();
}

void ReceiverViewController::layoutConnectionHUD() {
    // Pinned to the top left of the safe area, as wide as its text and never
    // past the right edge of the safe area.
    const ui::Rect w = workspaceView->bounds();
    const ui::EdgeInsets safe = workspaceView->safeAreaInsets();
    // Clamped at zero for narrow views. For example, width 300 with safe insets 20 and 20 gives
    // 300 − 40 − 16 = 244, so a 280-wide text is cut to 244.
    const double room = std::max(w.width - safe.left - safe.right - 2 * kHUDInset, 0.0);
    const double textWidth = ui::measureText(connectionHUD->text(), connectionHUD->font(), -1, 1).width;
    connectionHUD->setFrame(
        {safe.left + kHUDInset, safe.top + kHUDInset, std::min(textWidth, room), kHUDHeight});
}

void ReceiverViewController::updateConnectionHUDTimer() {
    // The old timer is dropped first, so toggling never leaves two timers running.
    connectionHUDTimer.reset();
    const bool enabled = connectionHUDEnabled();
    receiver->setConnectionHUDEnabled(enabled);
    if (!enabled) {
        connectionHUD->setHidden(true);
        return;
    }
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // The tick checks the preference again, so a tick that is already queued does nothing after
    // the switch goes off.
    connectionHUDTimer = std::make_unique<DispatchTimer>(runtime_.main(), 1.0, [weak] {
        auto self = weak.lock();
        if (self && self->connectionHUDEnabled()) self->refreshConnectionHUD();
    });
    // Refreshes at once rather than waiting for the first tick.
    refreshConnectionHUD();
}

void ReceiverViewController::refreshConnectionHUD() {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // The read is asynchronous, and the weak pointer keeps the callback from holding the
    // controller alive.
    receiver->readConnectionHUD([weak](std::optional<std::string> caption) {
        if (auto self = weak.lock()) self->applyConnectionHUDCaption(caption);
    });
}

void ReceiverViewController::applyConnectionHUDCaption(const std::optional<std::string>& caption) {
    // A caption that arrives after the switch went off stays unseen.
    if (!connectionHUDEnabled()) return;
    // Pads two spaces on each side. A missing caption clears the text and hides the strip.
    connectionHUD->setText(caption ? "  " + *caption + "  " : std::string());
    connectionHUD->setHidden(!caption);
    if (caption) workspaceView->bringSubviewToFront(connectionHUD.get());
    layoutConnectionHUD();
}

void ReceiverViewController::showConnectionInfo() {
    ConnectionInfoFacts facts;
    facts.connected = receiver->isConnected();
    facts.route = receiver->currentAuthenticatedRoute();
    facts.version = services_.info.string("CFBundleShortVersionString");
    facts.build = services_.info.string("CFBundleVersion");

    auto alert = ui::AlertController::create("连接信息", connectionInfoMessage(facts));
    const bool enabled = connectionHUDEnabled();
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    alert->addAction(
        {enabled ? "隐藏连接信息" : "显示连接信息", ui::AlertActionStyle::normal, [weak, enabled] {
             auto self = weak.lock();
             if (!self) return;
             (void)self->services_.defaults->set(self->connectionHUDPreference, !enabled);
             self->updateConnectionHUDTimer();
         }});
    alert->addAction({"关闭", ui::AlertActionStyle::cancel, {}});
    present(alert, true);
}

}  // namespace slate
