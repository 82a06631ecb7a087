// The pinned screen direction: the workspace turned by quarter turns
// against the interface orientation, the direction menu, rotated modal
// screens, and the request that a Windows host in extend mode fit its
// windows to the new shape (at most once per host in 10 s).
#include "hosts/ui/PairingScannerScreen.h"
#include "platform/Log.h"
#include "platform/ui/NavigationController.h"
#include "screen/IconMenuController.h"
#include "screen/LocalTextComposer.h"
#include "screen/ReceiverViewController.h"

namespace slate {

namespace {

constexpr double kFitRequestSeconds = 10;

}  // namespace

ui::InterfaceOrientation ReceiverViewController::systemOrientation() const {
    // Outside a window there is nothing to turn against.
    auto* shownIn = window();
    return shownIn ? shownIn->interfaceOrientation() : ui::InterfaceOrientation::unknown;
}

ui::AffineTransform ReceiverViewController::directionTransform() const {
    if (keyboardRequested || keyboardHeight > 0) return ui::AffineTransform::identity();
    return screenDirectionTransform(screenDirection, systemOrientation());
}

void ReceiverViewController::layoutWorkspace() {
    const ui::AffineTransform t = directionTransform();
    const ui::Rect b = view()->bounds();
    const ui::Size size = t.a == 0 ? ui::Size{b.height, b.width} : ui::Size{b.width, b.height};
    if (t != workspaceTransform || workspaceView->bounds().size() != size) {
        if (lastCanvasSize != ui::Size{}) {
            // Input in progress was measured in the old coordinates.
            cancelNativePointer();
            cancelCanvasInput();
            floatingBar()->clearTracking();
        }
        workspaceTransform = t;
        workspaceView->setTransform(t);
        workspaceView->setBoundsSize(size);
    }
    workspaceView->setCenter(b.center());
}

void ReceiverViewController::viewWillTransition(ui::Size size) {
    ViewController::viewWillTransition(size);
    // Once the window has its new size, turn the workspace against the new
    // orientation.
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    runtime_.main().async([weak] {
        auto self = weak.lock();
        if (!self || !self->isViewLoaded()) return;
        self->view()->setNeedsLayout();
        self->view()->layoutIfNeeded();
    });
}

void ReceiverViewController::showScreenDirections() {
    const ui::Size screen = view()->window() ? view()->window()->size() : view()->bounds().size();
    auto menu = IconMenuController::create("屏幕方向", std::nullopt, screen);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    for (int i = 0; i < 3; ++i) {
        const auto direction = static_cast<ReceiverScreenDirection>(i);
        std::string title(kScreenDirectionTitles[i]);
        if (direction == screenDirection) title += "\n当前方向";
        menu->addAction(std::make_shared<IconMenuAction>(std::move(title), IconMenuAction::Style::normal,
                                                         [weak, direction](IconMenuAction&) {
                                                             if (auto self = weak.lock())
                                                                 self->chooseScreenDirection(direction);
                                                         }));
    }
    menu->popoverSource = {modeButton, modeButton->bounds()};
    present(menu, true);
}

void ReceiverViewController::chooseScreenDirection(ReceiverScreenDirection direction) {
    if (direction != screenDirection) {
        screenDirection = direction;
        saveScreenDirection(*services_.defaults, direction);
        view()->setNeedsLayout();
        view()->layoutIfNeeded();
    }
    requestWindowsFitForDirection();
}

void ReceiverViewController::requestWindowsFitForDirection() {
    const auto host = receiver->displayHostPresentation();
    const double now = runtime_.uptime();
    if (screenDirection != ReceiverScreenDirection::system && orientationFitRequest &&
        orientationFitRequest->host == host && now <= orientationFitRequest->expires) {
        return;  // asked less than 10 s ago
    }
    orientationFitRequest.reset();
    const bool qualifies = screenDirection != ReceiverScreenDirection::system &&
                           runtime_.application().isActive() && receiver->isConnected() &&
                           !secureKeyboard.locked && sideHost == "Windows" && displayMode == "extend" &&
                           !displayTransitioning && fitAvailable && !fitEnabled &&
                           sideCapability("displayFit", false);
    if (!qualifies) return;
    orientationFitRequest = OrientationFitRequest{host, now + kFitRequestSeconds};
    receiver->requestOrientationFit(host);
}

void ReceiverViewController::completeOrientationFitIfReady() {
    if (!orientationFitRequest) return;
    if (receiver->displayHostPresentation() != orientationFitRequest->host) {
        orientationFitRequest.reset();
        return;
    }
    const bool waiting = orientationFitRequest->expires >= runtime_.uptime() &&
                         screenDirection != ReceiverScreenDirection::system &&
                         runtime_.application().isActive() && receiver->isConnected() &&
                         sideHost == "Windows" && displayMode == "extend";
    if (waiting) {
        if (!fitEnabled || displayTransitioning) return;
        orientationFitRequest.reset();
        // The host fitted its windows: it gets the panel size again.
        receiver->resendPanel();
        return;
    }
    orientationFitRequest.reset();
}

bool ReceiverViewController::rotatablePresentation(const ui::ViewController& controller) const {
    // Alerts and the text composer keep the system's own placement, which
    // follows the keyboard; so does the pairing scanner, whose camera view
    // is already upright.
    if (dynamic_cast<const ui::AlertController*>(&controller)) return false;
    if (dynamic_cast<const LocalTextComposer*>(&controller)) return false;
    if (const auto* navigation = dynamic_cast<const ui::NavigationController*>(&controller)) {
        return !std::dynamic_pointer_cast<PairingScannerScreen>(navigation->rootViewController());
    }
    return true;
}

const std::shared_ptr<ReceiverRotatedTransition>& ReceiverViewController::rotatedTransition() {
    if (!rotatedTransition_) {
        rotatedTransition_ = std::make_shared<ReceiverRotatedTransition>();
        std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
        rotatedTransition_->transform = [weak] {
            auto self = weak.lock();
            return self ? self->directionTransform() : ui::AffineTransform::identity();
        };
    }
    return rotatedTransition_;
}

}  // namespace slate
