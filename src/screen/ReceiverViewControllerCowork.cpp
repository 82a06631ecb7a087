// The screen's side of a two-computer session: the cowork button, the
// switcher that joins a second computer, switches the shown one and ends the
// session, the waiting view while a switch is under way, and the members'
// names and status texts that the computers list shows too.

#include <algorithm>

#include "platform/Log.h"
#include "platform/ui/NavigationController.h"
#include "screen/ActionIcon.h"
#include "screen/ReceiverViewController.h"

namespace slate {
namespace {

// Seconds a computer switch may wait before it is given up.
constexpr double kCoworkSwitchDeadline = 15;

}  // namespace

bool ReceiverViewController::hasCoworkHosts() const { return !coworkHosts.empty(); }

bool ReceiverViewController::coworkHandoffRunning() const { return coworkHandoff; }

// Hidden while the secure keyboard is locked, and when there is no session and the receiver is not
// connected. Layout is requested only when visibility actually changes.
void ReceiverViewController::updateCoworkButton() {
    if (!coworkButton) return;
    bool hidden = false;
    if (secureKeyboard.locked) {
        hidden = true;
    } else if (coworkHosts.empty() && !(receiver && receiver->isConnected())) {
        hidden = true;
    }
    if (coworkButton->isHidden() == hidden) return;
    coworkButton->setHidden(hidden);
    if (isViewLoaded()) view()->setNeedsLayout();
}

// Ends every kind of local input before the shown computer changes. A press still held is ended
// with an ended touch at its last point, so the host is not left with a stuck press.
void ReceiverViewController::stopLocalInputForCowork() {
    cancelCanvasInput();
    cancelNativePointer();
    if (mouseDown && receiver) receiver->sendTouch("ended", lastMousePoint.x, lastMousePoint.y);
    mouseDown = false;
    hideKeyboard();
}

// Only a name shared with another computer gets the first eight characters of its ID appended; for
// example, two computers both named Studio each get their own ID suffix.
std::string ReceiverViewController::coworkHostName(const CoworkComputer& computer,
                                                   const std::vector<CoworkComputer>& among) {
    for (const auto& other : among) {
        if (other.id != computer.id && other.name == computer.name) {
            return computer.name + " · " + computer.id.substr(0, 8);
        }
    }
    return computer.name;
}

// A member with a route shows whether it is the current computer or on standby, plus its route
// label. Without a route it shows continuing or waiting.
std::string ReceiverViewController::coworkConnectionStatus(const std::string& member) const {
    const bool isMember = std::any_of(coworkHosts.begin(), coworkHosts.end(),
                                      [&](const CoworkComputer& host) { return host.id == member; });
    if (!isMember) return "未加入协同";
    if (const auto route = coworkRoutes.find(member); route != coworkRoutes.end()) {
        return std::string(coworkActiveID == member ? "当前电脑" : "已连接 · 待机") + " · " + route->second;
    }
    if (coworkContinuingConnections.contains(member)) return "正在持续连接";
    return "等待连接";
}

// Maps any ID of a member to that member's ID: its own, its remote pairing's, its LAN pairing's,
// or one of the receiver's verified aliases for that LAN pairing. Otherwise there is no answer.
// The list uses this to treat all of a computer's IDs as one member.
std::optional<std::string> ReceiverViewController::coworkMemberID(const std::string& id) const {
    for (const auto& member : coworkHosts) {
        if (member.id == id) return member.id;
        if (member.remote && member.remote->id == id) return member.id;
        if (!member.lan) continue;
        if (member.lan->id == id) return member.id;
        if (!receiver) continue;
        // The pairing's verified remote id, and the other LAN pairings of
        // the same computer.
        const auto aliases = receiver->verifiedLANAliases(*member.lan);
        if (std::find(aliases.begin(), aliases.end(), id) != aliases.end()) return member.id;
    }
    return std::nullopt;
}

std::shared_ptr<IconMenuAction> ReceiverViewController::coworkAction(const CoworkComputer& computer,
                                                                     const std::vector<CoworkComputer>& among,
                                                                     const std::string& detail, bool enabled,
                                                                     std::function<void()> handler) {
    // The title has two lines, the name and then the detail. An empty handler makes choosing the
    // row do nothing, as for the current-computer row.
    auto action = std::make_shared<IconMenuAction>(coworkHostName(computer, among) + "\n" + detail,
                                                   IconMenuAction::Style::normal,
                                                   [handler = std::move(handler)](IconMenuAction&) {
                                                       if (handler) handler();
                                                   });
    action->isEnabled = enabled;
    action->image = ActionIcon::image(11, 32);
    return action;
}

// Opens only when the button is visible and no handoff or other presentation is under way. The
// action map is rebuilt each time, so refreshes reach only this card's rows.
void ReceiverViewController::showCoworkSwitcher() {
    if (!coworkButton || coworkButton->isHidden() || coworkHandoff || presentedViewController()) return;
    log::info("Screen", "QLCowork control=open-switcher");
    coworkActions.clear();
    const ui::Size screen = view()->window() ? view()->window()->size() : view()->bounds().size();
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    std::shared_ptr<IconMenuController> card;
    // During a session there is one row per member. It starts disabled with a placeholder detail,
    // and refreshCoworkSwitcher below fills in the real status and enables the rows that have a
    // route. The last row ends the session.
    if (!coworkHosts.empty()) {
        card = IconMenuController::create("切换电脑", std::nullopt, screen);
        for (const auto& member : coworkHosts) {
            const std::string id = member.id;
            auto action = coworkAction(member, coworkHosts, "等待连接", false, [weak, id] {
                if (auto self = weak.lock()) self->switchToCoworkMember(id);
            });
            // willChoose starts waiting only for a member that is not active. switchToCoworkMember
            // then proceeds only for the computer being waited for, so choosing the active member
            // does nothing.
            action->willChoose = [weak, id] {
                auto self = weak.lock();
                if (self && self->coworkActiveID != id) self->showCoworkWaiting(id);
            };
            coworkActions[id] = action;
            card->addAction(action);
        }
        card->addAction(std::make_shared<IconMenuAction>("结束协同", IconMenuAction::Style::normal,
                                                         [weak](IconMenuAction&) {
                                                             if (auto self = weak.lock()) self->endCowork(true, {});
                                                         }));
    } else {
        // Without a session the card offers the current eligible computer and a join row for each
        // other one. It shows only a message when there is no current computer, or a hint when
        // nothing else is eligible.
        const auto eligible = receiver->eligibleCoworkComputers();
        const auto current = receiver->activeCoworkComputer(eligible);
        if (!current) {
            card = IconMenuController::create(
                "切换电脑", std::string("当前连接尚未就绪或不支持协同。请在电脑列表确认当前电脑的连接。"), screen);
        } else {
            std::vector<CoworkComputer> others;
            for (const auto& computer : eligible) {
                if (computer.id != current->id) others.push_back(computer);
            }
            std::optional<std::string> message;
            if (others.empty()) message = "请在电脑列表配对另一台支持协同的电脑。";
            card = IconMenuController::create("切换电脑", message, screen);
            card->addAction(coworkAction(*current, eligible, "当前", true, {}));
            const std::string keeping = current->id;
            for (const auto& other : others) {
                const std::string id = other.id;
                // The current computer's ID is captured so joinCowork can tell whether the
                // connection changed while the card was open.
                auto action = coworkAction(other, eligible, "加入协同", true, [weak, id, keeping] {
                    if (auto self = weak.lock()) self->joinCowork(id, keeping);
                });
                action->willChoose = [weak, id] {
                    if (auto self = weak.lock()) self->showCoworkWaiting(id);
                };
                card->addAction(action);
            }
        }
    }
    card->popoverSource = {coworkButton, coworkButton->bounds()};
    coworkSwitcher = card;
    refreshCoworkSwitcher();
    present(card, true);
}

// Rows are updated only while the card is alive and a session exists. A row is enabled exactly
// when its member has a route.
void ReceiverViewController::refreshCoworkSwitcher() {
    auto card = coworkSwitcher.lock();
    if (!card || coworkHosts.empty()) return;
    for (const auto& member : coworkHosts) {
        const auto found = coworkActions.find(member.id);
        if (found == coworkActions.end()) continue;
        card->updateAction(found->second, coworkHostName(member, coworkHosts) + "\n" + coworkConnectionStatus(member.id),
                           coworkRoutes.contains(member.id));
    }
}

void ReceiverViewController::showCoworkWaiting(const std::string& id) {
    stopLocalInputForCowork();
    coworkWaitingFor = id;
    // Each wait takes a new ticket, and clearCoworkWaiting takes one too. A deadline therefore
    // acts only if no later wait or clear happened, the same computer is still awaited, and it has
    // not become active.
    const std::uint64_t ticket = ++coworkSwitchTicket;
    connectionWaiting->setWaiting(true);
    connectionWaiting->setHidden(false);
    connectionWaiting->title()->setText("正在切换电脑");
    connectionWaiting->refreshMotion();
    log::info("Screen", "QLCowork waiting-logo=shown");
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    runtime_.main().asyncAfter(kCoworkSwitchDeadline, [weak, ticket, id] {
        auto self = weak.lock();
        if (!self || self->coworkSwitchTicket != ticket || self->coworkWaitingFor != id ||
            self->coworkActiveID == id) {
            return;
        }
        self->receiver->cancelCoworkAutoSwitch(id);
        self->clearCoworkWaiting();
        // Comparing the optional with the ID holds only when the ID is a member's own ID, not one
        // of its aliases.
        const bool member = self->coworkMemberID(id) == id;
        // A member still without a route is kept connecting in the background and reported as
        // such; anything else just asks the user to retry.
        if (member && !self->coworkRoutes.contains(id)) {
            self->coworkContinuingConnections.insert(id);
            self->refreshCoworkSwitcher();
            self->refreshRemoteHostsPanel();
            self->showSideToast("正在持续连接这台电脑。连接后可从切换窗口选择。");
        } else {
            self->showSideToast("尚未完成切换，请重试。");
        }
    });
}

void ReceiverViewController::clearCoworkWaiting() {
    coworkWaitingFor.reset();
    ++coworkSwitchTicket;
    // The waiting view falls back to the plain connection state: hidden once a video sample has
    // arrived, waiting before that.
    connectionWaiting->setWaiting(!receivedVideoSample);
    connectionWaiting->setHidden(receivedVideoSample);
    connectionWaiting->title()->setText(waitingTitle());
    connectionWaiting->refreshMotion();
}

void ReceiverViewController::switchToCoworkMember(const std::string& id) {
    if (coworkWaitingFor != id) return;
    // A member with a route that is not yet active is switched to, and the waiting view stays
    // until routes change or the deadline passes. An already active member, or one without a
    // route, just ends the wait.
    if (coworkRoutes.contains(id)) {
        if (coworkActiveID == id) {
            clearCoworkWaiting();
        } else {
            receiver->switchCowork(id);
        }
    } else {
        clearCoworkWaiting();
    }
}

// Joining goes ahead only if nothing is presented, the current computer is still the one the card
// showed, and the joining computer is still eligible and different. Otherwise the wait ends with a
// toast.
void ReceiverViewController::joinCowork(const std::string& id, const std::string& keeping) {
    if (coworkWaitingFor != id) return;
    const auto abandon = [this] {
        clearCoworkWaiting();
        showSideToast("电脑连接已变化，请重新选择");
    };
    if (presentedViewController()) return abandon();
    const auto eligible = receiver->eligibleCoworkComputers();
    const auto current = receiver->activeCoworkComputer(eligible);
    if (!current || current->id != keeping) return abandon();
    const auto joining = std::find_if(eligible.begin(), eligible.end(), [&](const CoworkComputer& computer) {
        return computer.id == id && computer.id != keeping;
    });
    if (joining == eligible.end()) return abandon();
    beginCowork(*current, *joining);
}

void ReceiverViewController::beginCowork(const CoworkComputer& keeping, const CoworkComputer& joining) {
    // A second session is refused, as is a start while the application is inactive.
    if (!coworkHosts.empty() || !runtime_.application().isActive()) {
        clearCoworkWaiting();
        return;
    }
    // Both receiver callbacks check this session number, so answers from an earlier session are
    // ignored.
    const std::uint64_t session = ++coworkSession;
    // The hosts are set before the button is updated, so the button stays visible even if the
    // receiver then reports no connection.
    coworkHosts = {keeping, joining};
    coworkRoutes.clear();
    coworkActiveID.reset();
    stopLocalInputForCowork();
    updateCoworkButton();
    coworkSessionDidChange(true);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    receiver->startCowork(
        keeping, joining,
        [weak, session](std::optional<std::string> active, std::map<std::string, std::string> routes) {
            auto self = weak.lock();
            if (!self || self->coworkSession != session) return;
            // If the awaited member had a route and this update drops it, the wait ends.
            if (self->coworkWaitingFor && self->coworkRoutes.contains(*self->coworkWaitingFor) &&
                !routes.contains(*self->coworkWaitingFor)) {
                self->clearCoworkWaiting();
            }
            self->coworkActiveID = std::move(active);
            // Members that now have a route are no longer marked as continuing.
            for (const auto& [id, label] : routes) self->coworkContinuingConnections.erase(id);
            self->coworkRoutes = std::move(routes);
            self->refreshCoworkSwitcher();
            self->refreshRemoteHostsPanel();
            self->updateCoworkButton();
        },
        [weak, session](std::string message) {
            auto self = weak.lock();
            if (!self || self->coworkSession != session) return;
            self->endCowork(true, {});
            self->showSideToast(message);
        });
}

// With no session the completion runs at once. Otherwise the session number is bumped first, so
// callbacks still in flight are ignored, and all session state is cleared before the receiver is
// told to stop.
void ReceiverViewController::endCowork(bool resume, std::function<void()> completion) {
    if (coworkHosts.empty()) {
        if (completion) completion();
        return;
    }
    ++coworkSession;
    dismissCoworkExitAlert();
    if (auto card = coworkSwitcher.lock()) card->dismiss(true);
    coworkSwitcher.reset();
    clearCoworkWaiting();
    coworkActions.clear();
    coworkHosts.clear();
    coworkContinuingConnections.clear();
    coworkRoutes.clear();
    coworkActiveID.reset();
    stopLocalInputForCowork();
    receiver->stopCowork(resume, std::move(completion));
    updateCoworkButton();
    coworkSessionDidChange(false);
}

void ReceiverViewController::dismissCoworkExitAlert() {
    if (auto alert = coworkExitAlert.lock()) alert->dismiss(true);
    coworkExitAlert.reset();
}

// True only when the application is active and the panel is the remembered list, still in a window
// and the root of the navigation controller this screen presents right now.
bool ReceiverViewController::isCurrentComputerPanel(const std::shared_ptr<ui::ViewController>& panel) const {
    if (!runtime_.application().isActive() || !panel) return false;
    const auto list = remoteHostsPanel.lock();
    if (!list || list != panel || list->window() == nullptr) return false;
    // Its navigation controller is what the screen presents now; a
    // dismissed one no longer is.
    const auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(presentedViewController());
    return navigation && navigation->rootViewController() == list;
}

void ReceiverViewController::confirmCoworkExit(const std::string& id, const std::shared_ptr<ui::ViewController>& panel) {
    auto port = receiver ? receiver->remoteHostsPort() : nullptr;
    // Runs only during a session without a handoff, for a saved computer that can be selected and
    // is not a member, asked from the current list panel with nothing over it.
    if (coworkHosts.empty() || coworkHandoff || coworkMemberID(id) || !port || !port->canSelectSavedComputer(id)) return;
    if (!panel || panel != remoteHostsPanel.lock() || panel->presentedViewController() ||
        !runtime_.application().isActive()) {
        return;
    }
    const auto profiles = port->unifiedComputerProfiles();
    const auto found = std::find_if(profiles.begin(), profiles.end(),
                                    [&](const RemoteHostProfile& profile) { return profile.id == id; });
    if (found == profiles.end()) return;
    // The profile is copied now so the confirm button can check that it has not changed meanwhile.
    const RemoteHostProfile chosen = *found;
    // One particular default name is shown under a different label in the message.
    const std::string name = chosen.name == "已配对电脑" ? "历史配对电脑" : chosen.name;
    auto alert = ui::AlertController::create("结束双机协同？", "确认后会断开当前协同的两台电脑，只连接「" + name + "」。");
    const std::uint64_t session = coworkSession;
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    std::weak_ptr<ui::ViewController> weakPanel = panel;
    alert->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    std::weak_ptr<ui::AlertController> weakAlert = alert;
    // Everything is checked again because the alert may stay up a while. The alert must still be
    // the screen's exit alert, in the same session, on the current panel. The session must still
    // be running without a handoff, and the computer must still be selectable, not a member, and
    // unchanged in ID, name and public key.
    alert->addAction({"退出协同并连接", ui::AlertActionStyle::destructive, [weak, weakPanel, weakAlert, session, chosen] {
                          auto self = weak.lock();
                          auto panel = weakPanel.lock();
                          auto alert = weakAlert.lock();
                          if (!self || !panel || !alert || self->coworkExitAlert.lock() != alert ||
                              self->coworkSession != session || !self->isCurrentComputerPanel(panel) ||
                              self->coworkHosts.empty() || self->coworkHandoff || self->coworkMemberID(chosen.id)) {
                              return;
                          }
                          auto port = self->receiver ? self->receiver->remoteHostsPort() : nullptr;
                          if (!port || !port->canSelectSavedComputer(chosen.id)) return;
                          const auto now = port->unifiedComputerProfiles();
                          const bool same = std::any_of(now.begin(), now.end(), [&](const RemoteHostProfile& p) {
                              return p.id == chosen.id && p.name == chosen.name && p.publicKey == chosen.publicKey;
                          });
                          if (!same) return;
                          self->coworkExitAlert.reset();
                          // The handoff flag locks the computers list until handoffCowork clears
                          // it. The session ends without resuming, and the chosen computer is
                          // connected from the completion.
                          self->coworkHandoff = true;
                          port->useLocalConnection();
                          self->endCowork(false, [weak, chosen] {
                              if (auto self = weak.lock()) self->handoffCowork(chosen);
                          });
                      }});
    coworkExitAlert = alert;
    panel->present(alert, true);
}

// Connects only when the application is active, no session has started again, the computer is
// selectable, and a profile with the same ID and public key still exists. The handoff flag is
// cleared in every case and the list refreshed, which unlocks it.
void ReceiverViewController::handoffCowork(const RemoteHostProfile& profile) {
    auto port = receiver ? receiver->remoteHostsPort() : nullptr;
    if (port && runtime_.application().isActive() && coworkHosts.empty() && port->canSelectSavedComputer(profile.id)) {
        const auto now = port->unifiedComputerProfiles();
        const bool same = std::any_of(now.begin(), now.end(), [&](const RemoteHostProfile& p) {
            return p.id == profile.id && p.publicKey == profile.publicKey;
        });
        if (same) {
            const auto selected = port->isFreeLANComputer(profile.id) ? port->selectFreeLAN(profile.id)
                                                                        : port->connectRemoteHost(profile.id);
            if (!selected) {
                showSideToast("无法连接所选电脑，请检查配对记录后重试。");
            } else {
                refreshWakeUI();
            }
        }
    }
    coworkHandoff = false;
    refreshRemoteHostsPanel();
}

}  // namespace slate
