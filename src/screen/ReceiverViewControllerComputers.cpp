// The screen's computers menu and pairing entry: the computers list with
// the callbacks that answer it from the receiver (neutral answers once the
// screen is gone), the pairing scanner opened from it, the reactions to the
// host granting remote computers and to a changed list, and the check code
// of a remote pairing.
//
// The check code is the user's only means on the tablet to verify the
// computer a remote pairing is made with, so it is never dropped because
// another alert is up: it waits and shows as soon as that alert has gone.
#include <algorithm>
#include <cctype>

#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"
#include "receiver/VideoReceiver.h"
#include "screen/ActionIcon.h"
#include "screen/ReceiverViewController.h"

namespace slate {
namespace {

// Seconds between attempts to show a waiting check code while another alert blocks it.
constexpr double kCheckCodeRetrySeconds = 0.25;
// Side toast shown when the scanner cannot open because something is still presented.
constexpr const char* kScannerBlocked = "扫一扫暂时无法打开，请收起当前弹窗后再试。";

std::string lowercase(std::string text) {
    // The unsigned char cast keeps negative char values away from std::tolower, for which they are
    // undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

using Weak = std::weak_ptr<ReceiverViewController>;

}  // namespace

// True while a cowork session has an active computer or a handoff is running. The list's connect
// and disconnect actions refuse in that time.
bool ReceiverViewController::computersLocked() const {
    return coworkActiveID.has_value() || coworkHandoffRunning();
}

void ReceiverViewController::showRemote() {
    // Without the receiver's remote-hosts port nothing opens.
    auto port = receiver ? receiver->remoteHostsPort() : nullptr;
    if (!port) return;
    // The icon is drawn for the window's scale, or 1 before the view has a window.
    const double scale = view()->window() ? view()->window()->scale() : 1;
    auto list = RemoteHostsViewController::create({runtime_, services_.accountDevices, port->secrets(),
                                                   port->deviceName(), ActionIcon::image(11, 32, scale)});
    list->lanOnly = true;
    list->callbacks = makeRemoteHostsCallbacks();
    list->actions = makeRemoteHostsActions();
    // The list is given the port's install ID in lowercase.
    list->ipPairingReceiverID = lowercase(port->installID());
    // Shown over the whole window: the model has no form sheet, and the
    // list lays itself out for any size.
    auto navigation = RemoteHostsViewController::embed(list);
    // The list is remembered (weakly) only when presenting it succeeds, so refreshes reach only a
    // list that is actually shown.
    if (present(navigation, true)) remoteHostsPanel = list;
}

void ReceiverViewController::refreshRemoteHostsPanel() {
    if (auto list = remoteHostsPanel.lock()) list->refresh();
}

void ReceiverViewController::coworkSessionDidChange(bool running) {
    // A starting session quietly ends any wake request; both starting and ending refresh the wake
    // UI and the list.
    if (running && wakeModel) wakeModel->endQuietly();
    refreshWakeUI();
    refreshRemoteHostsPanel();
}

// Every list query goes through ask. Each neutral answer keeps a vanished screen harmless: an
// empty profile list, a default connection state, locked true so nothing can connect, no kept
// selection, the waiting route label, no actual route, a not-joined status and default readiness.
RemoteHostsCallbacks ReceiverViewController::makeRemoteHostsCallbacks() {
    const Weak weak = weakSelf(this);
    // The receiver's answer, or `neutral` once the screen (or its receiver's
    // list support) is gone.
    const auto ask = [weak](auto neutral, auto question) {
        // Each call locks the weak pointer and fetches the port anew. The return type is fixed to
        // that of neutral, so each question's result must convert to it.
        return [weak, neutral, question](const auto&... args) -> decltype(neutral) {
            auto self = weak.lock();
            auto port = self && self->receiver ? self->receiver->remoteHostsPort() : nullptr;
            if (!port) return neutral;
            return question(*self, *port, args...);
        };
    };
    RemoteHostsCallbacks cb;
    cb.profiles = ask(
        std::vector<RemoteHostProfile>{},
        [](ReceiverViewController&, RemoteHostsScreenPort& port) { return port.unifiedComputerProfiles(); });
    cb.active = ask(ComputerConnectionState{}, [](ReceiverViewController&, RemoteHostsScreenPort& port) {
        return port.computerConnectionState();
    });
    cb.connectionLocked = ask(
        true, [](ReceiverViewController& self, RemoteHostsScreenPort&) { return self.computersLocked(); });
    cb.keepsSelection =
        ask(false, [](ReceiverViewController&, RemoteHostsScreenPort& port, const std::string& id) {
            // A computer keeps its selection when it has an actual route, when the port keeps it
            // connected, or when it is the computer of the current connection state.
            return port.actualConnectionRoute(id).has_value() || port.keepsConnectedComputer(id) ||
                   port.computerConnectionState().id == id;
        });
    cb.currentRoute =
        ask(std::optional<std::string>("等待连接"), [](ReceiverViewController&, RemoteHostsScreenPort& port) {
            // An authenticated route wins; otherwise one of two placeholder labels is chosen by
            // whether the port is connected.
            if (auto route = port.currentAuthenticatedRoute()) return std::optional<std::string>(*route);
            return std::optional<std::string>(port.isConnected() ? "正在确认连接方式…" : "等待连接");
        });
    cb.actualRoute = ask(std::optional<std::string>{},
                         [](ReceiverViewController&, RemoteHostsScreenPort& port, const std::string& id) {
                             return port.actualConnectionRoute(id);
                         });
    cb.coworkStatus = ask(std::string("未加入协同"), [](ReceiverViewController& self,
                                                        RemoteHostsScreenPort& port, const std::string& id) {
        // Checked in order: a member's own status, then a running handoff, then, during an active
        // session, a saved computer that can be selected, and finally the unavailable text.
        if (auto member = self.coworkMemberID(id)) return self.coworkConnectionStatus(*member);
        if (self.coworkHandoffRunning()) return std::string("正在结束协同");
        if (self.coworkActiveID && port.canSelectSavedComputer(id)) return std::string("点按后确认连接");
        return std::string("暂不可连接");
    });
    cb.canConnectWhileLocked =
        ask(false, [](ReceiverViewController& self, RemoteHostsScreenPort& port, const std::string& id) {
            // Exactly the case that gives the confirm-to-connect status above; only those
            // computers may start the exit confirmation.
            return self.coworkActiveID && !self.coworkHandoffRunning() && !self.coworkMemberID(id) &&
                   port.canSelectSavedComputer(id);
        });
    cb.remoteReadiness =
        ask(ComputerReadiness{}, [](ReceiverViewController&, RemoteHostsScreenPort& port,
                                    const std::string& id) { return port.computerReadiness(id); });
    return cb;
}

RemoteHostsActions ReceiverViewController::makeRemoteHostsActions() {
    const Weak weak = weakSelf(this);
    const auto port = [](const std::shared_ptr<ReceiverViewController>& self) {
        return self && self->receiver ? self->receiver->remoteHostsPort() : nullptr;
    };
    // The denied error every action returns once the screen or its port is gone.
    const RemoteHostsStatus gone = std::unexpected(ComputerSelectionError(LANPairingError::denied));
    RemoteHostsActions a;
    a.connectWhileLocked = [weak](const std::string& id) {
        auto self = weak.lock();
        // Connecting during a session never happens directly; confirmCoworkExit first asks the
        // user to end the session.
        if (self) self->confirmCoworkExit(id, self->remoteHostsPanel.lock());
    };
    a.canPrepareRemote = [weak, port](const std::string& id) {
        auto receiver = port(weak.lock());
        return receiver && receiver->canPrepareComputer(id);
    };
    a.prepareRemote = [weak, port](const std::string& id) {
        if (auto receiver = port(weak.lock())) receiver->prepareComputer(id);
    };
    a.connect = [weak, port, gone](const std::string& id) -> RemoteHostsStatus {
        auto self = weak.lock();
        auto receiver = port(self);
        // The port helper returns null for a null screen, so self is only dereferenced when it is
        // alive.
        if (!receiver || self->computersLocked()) return gone;
        auto result =
            receiver->isFreeLANComputer(id) ? receiver->selectFreeLAN(id) : receiver->connectRemoteHost(id);
        if (result) self->refreshWakeUI();
        return result;
    };
    a.rename = [weak, port, gone](const std::string& id, const std::string& name) -> RemoteHostsStatus {
        auto receiver = port(weak.lock());
        return receiver ? receiver->renameComputer(id, name) : gone;
    };
    a.remove = [weak, port, gone](const std::string& id) -> RemoteHostsStatus {
        auto receiver = port(weak.lock());
        if (!receiver) return gone;
        return receiver->isFreeLANComputer(id) ? receiver->removeFreeLAN(id) : receiver->removeRemoteHost(id);
    };
    a.addByScanning = [weak] {
        if (auto self = weak.lock()) self->openPairingScanner();
    };
    a.disconnect = [weak, port] {
        auto self = weak.lock();
        auto receiver = port(self);
        // Refused while computers are locked, so a running session or handoff keeps its
        // connection.
        if (!receiver || self->computersLocked()) return;
        receiver->useLocalConnection();
        // A wake request for the computer given up ends with it.
        if (self->wakeModel) self->wakeModel->endQuietly();
        self->refreshWakeUI();
    };
    a.importIPPairing = [weak, port, gone](const std::string& code) -> RemoteHostsStatus {
        auto receiver = port(weak.lock());
        return receiver ? receiver->enrollFreeLAN(code) : gone;
    };
    return a;
}

void ReceiverViewController::afterPairingModalDismissed(std::function<void()> action) {
    // With nothing presented the action runs at once. Otherwise the presented controller is
    // dismissed and the action is posted to the main queue from the dismissal's completion, so it
    // runs after that completion has returned.
    if (!presentedViewController()) {
        action();
        return;
    }
    DispatchQueue& main = runtime_.main();
    dismiss(true, [&main, action = std::move(action)] { main.async(action); });
}

void ReceiverViewController::openPairingScanner() {
    // The flag stops repeated taps from queuing several openings. It is cleared inside the
    // deferred block before any other check, so a failed attempt never keeps the scanner from
    // opening again.
    if (pairingScannerOpening) return;
    pairingScannerOpening = true;
    const Weak weak = weakSelf(this);
    afterPairingModalDismissed([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->pairingScannerOpening = false;
        if (!self->view()->window() || !self->runtime_.application().isActive()) return;
        // Something is still presented even after the dismissal, so the user is told with a toast
        // instead of the scanner stacking on top.
        if (self->presentedViewController()) {
            self->showSideToast(kScannerBlocked);
            return;
        }
        if (!self->services_.makePairingScanner) return;
        // Builds a hook that calls the given port member on whatever port exists when the hook
        // runs. If the screen or port is gone, it answers with a closed relay error.
        const auto store = [weak](RemoteHostsStatus (RemoteHostsScreenPort::*call)(const std::string&)) {
            return [weak, call](const std::string& code) -> RemoteHostsStatus {
                auto screen = weak.lock();
                auto port = screen && screen->receiver ? screen->receiver->remoteHostsPort() : nullptr;
                if (!port) return std::unexpected(ComputerSelectionError(RelayError::closed));
                return ((*port).*call)(code);
            };
        };
        PairingScannerScreen::Hooks hooks;
        hooks.onLANPairing = store(&RemoteHostsScreenPort::enrollFreeLAN);
        hooks.onRemotePairing = store(&RemoteHostsScreenPort::saveRemotePairing);
        hooks.remotePairingAllowed =
            self->services_.defaults->boolean(VideoReceiver::kOwnerRemotePreviewKey).value_or(false);
        auto scanner = self->services_.makePairingScanner(std::move(hooks));
        if (!scanner) return;
        auto navigation = ui::NavigationController::create(scanner);
        navigation->modalPresentationStyle = ui::ModalPresentationStyle::fullScreen;
        // The scanner is remembered (weakly) only if it was actually presented, so access changes
        // reach only a live scanner.
        if (self->present(navigation, true)) self->pairingScanner = scanner;
    });
}

void ReceiverViewController::addComputersCallbacks(VideoReceiverCallbacks& callbacks) {
    const Weak weak = weakSelf(this);
    // All three receiver callbacks go through a weak pointer, so they do nothing once the screen
    // is gone.
    callbacks.onFeatureAccess = [weak](bool allowed) {
        if (auto self = weak.lock()) self->featureAccessDidChange(allowed);
    };
    callbacks.onRemoteHostsChanged = [weak] {
        if (auto self = weak.lock()) self->remoteHostsDidChange();
    };
    callbacks.onRemotePairingPrompt = [weak](const std::optional<std::string>& text) {
        if (auto self = weak.lock()) self->remotePairingPromptDidChange(text);
    };
}

void ReceiverViewController::featureAccessDidChange(bool allowed) {
    // The remote button is shown and enabled whatever the access answer is.
    remoteButton->setHidden(false);
    remoteButton->setEnabled(true);
    // When access is withdrawn, an open list that is not LAN-only is dismissed through its
    // presenter, or through this screen if it has no presenter.
    if (auto list = remoteHostsPanel.lock(); list && !allowed && !list->lanOnly) {
        if (auto presenter = list->presentingViewController()) {
            presenter->dismiss(true);
        } else if (presentedViewController()) {
            dismiss(true);
        }
    }
    if (auto scanner = pairingScanner.lock()) {
        scanner->setRemotePairingAllowed(allowed);
        // The hint is touched only once the scanner's view is loaded. Withdrawn access cancels a
        // remote flow already under way; otherwise the scanner falls back to the local hint.
        if (scanner->isViewLoaded()) {
            if (allowed) {
                scanner->setHint(PairingScannerScreen::kHintRemote);
            } else if (scanner->remoteFlow()) {
                scanner->cancel();
            } else {
                scanner->setHint(PairingScannerScreen::kHintLocal);
            }
        }
    }
    refreshRemoteHostsPanel();
    view()->setNeedsLayout();
}

void ReceiverViewController::remoteHostsDidChange() {
    refreshRemoteHostsPanel();
    reconcileExclusiveSpeaker();
}

void ReceiverViewController::remotePairingPromptDidChange(const std::optional<std::string>& text) {
    // Each prompt, including an empty one, first clears the previous alert, code and retry timer,
    // so only the latest code can ever show.
    if (auto open = remotePreparationAlert.lock(); open && open->presentingViewController())
        open->dismiss(false);
    remotePreparationAlert.reset();
    pendingCheckCode.reset();
    checkCodeTimer.reset();
    // With no text, or with the remote-preview preference off or unset, nothing more is shown.
    if (!text || !services_.defaults->boolean(VideoReceiver::kOwnerRemotePreviewKey).value_or(false)) return;
    pendingCheckCode = *text;
    showPendingCheckCode();
}

void ReceiverViewController::showPendingCheckCode() {
    if (!pendingCheckCode) return;
    std::shared_ptr<ui::ViewController> top = shared_from_this();
    while (top->presentedViewController()) top = top->presentedViewController();
    const bool blocked = std::dynamic_pointer_cast<ui::AlertController>(top) != nullptr || !top->window();
    if (!blocked) {
        auto alert = ui::AlertController::create(
            "首次准备跨网", "请在 Mac 核对以下配对校验码；完全一致后，点电脑上的“匹配并允许”。\n\n" +
                                *pendingCheckCode + "\n\n完成后外出直接从电脑列表连接，无需再扫码。");
        alert->addAction({"知道了", ui::AlertActionStyle::normal, {}});
        // Only a successful presentation consumes the code and stops the retry timer; a failed
        // present falls through to the retry below.
        if (top->present(alert, true)) {
            remotePreparationAlert = alert;
            pendingCheckCode.reset();
            if (checkCodeTimer) checkCodeTimer->cancel();
            return;
        }
    }
    // Another alert is up: the code waits for it to go.
    if (!checkCodeTimer) {
        const Weak weak = weakSelf(this);
        checkCodeTimer = std::make_unique<DispatchTimer>(runtime_.main(), kCheckCodeRetrySeconds, [weak] {
            if (auto self = weak.lock()) self->showPendingCheckCode();
        });
    }
}

}  // namespace slate
