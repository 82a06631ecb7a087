// The computers list's actions: connect and disconnect, the manage and add
// sheets, rename and remove, the LAN-IP address dialog and pairing flow, and
// the error alerts. Every store call is one of the receiver screen's
// callbacks; the list sequences the dialogs, drops stale results and
// refreshes itself afterwards.
#include <variant>

#include "hosts/ui/RemoteHostsViewController.h"
#include "pairing/lanip/LANIPPairing.h"

namespace slate {
namespace {

// The first `limit` characters of a UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t limit) {
    // Only lead bytes are counted, meaning bytes not of the form 10xxxxxx. The text is cut just
    // before the lead byte numbered limit+1. For "家里Mac" with limit 2, the lead bytes are at 0, 3
    // and 6, so count reaches 2 at byte 6 and the first 6 bytes, "家里", are returned. Text with no
    // more than limit characters comes back whole.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
    }
    return text;
}

std::string errorMessage(const ComputerSelectionError& error) {
    // Only three store errors have their own message. Every other store error, and every error
    // that is not from the store, gets the generic text.
    if (const auto* store = std::get_if<RemoteHostProfileError>(&error)) {
        switch (*store) {
            case RemoteHostProfileError::denied:
                return "当前账号未开放此测试功能。";
            case RemoteHostProfileError::invalidName:
                return "名称请使用 1–60 个可见字符。";
            case RemoteHostProfileError::limitReached:
                return "最多保存 8 台电脑，请先移除不再使用的电脑。";
            default:
                break;
        }
    }
    return "操作未完成，请检查配对记录或重新扫码。";
}

}  // namespace

bool RemoteHostsViewController::present(std::shared_ptr<ui::AlertController> alert) {
    // Every alert and sheet of the list goes through presenter(), animated. The result says
    // whether presentation took place.
    return presenter()->present(std::move(alert), true);
}

void RemoteHostsViewController::showError(const ComputerSelectionError& error) {
    auto alert = ui::AlertController::create(kErrorTitle, errorMessage(error));
    alert->addAction({"知道了", ui::AlertActionStyle::normal, {}});
    present(alert);
}

void RemoteHostsViewController::showIPMessage(const std::string& message) {
    // IP pairing messages are dropped silently while the application is not active.
    if (!services_.runtime.application().isActive()) return;
    auto alert = ui::AlertController::create(kLANTitle, message);
    alert->addAction({"知道了", ui::AlertActionStyle::normal, {}});
    present(alert);
}

void RemoteHostsViewController::connectHost(RemoteHostsButton& button) {
    // keep holds the list alive to the end of the method, even if a callback closes it.
    auto keep = shared_from_this();  // the callbacks may close the list
    const std::string id = button.identifier;
    // A tap is refused and the list redrawn in any of these cases: no id, an id with no row, a
    // disabled button, or another connect still under way.
    if (id.empty() || !row(id) || !button.isEnabled() || connectingHost_) {
        refresh();
        return;
    }
    // While locked, a connect happens only through connectWhileLocked and only when
    // canConnectWhileLocked allows it. The list is not redrawn in this case.
    if (locked()) {
        if (callbacks.canConnectWhileLocked && callbacks.canConnectWhileLocked(id) &&
            actions.connectWhileLocked)
            actions.connectWhileLocked(id);
        return;
    }
    // When keepsSelection answers true for the host, nothing is connected; the list only redraws.
    if (callbacks.keepsSelection && callbacks.keepsSelection(id)) {
        refresh();
        return;
    }
    // connectingHost_ and the disabled button stay in place while the connect call runs, so a
    // second tap during it is refused by the guard above. Both are cleared once the call returns.
    connectingHost_ = id;
    button.setEnabled(false);
    const RemoteHostsStatus result = actions.connect ? actions.connect(id) : RemoteHostsStatus{};
    connectingHost_.reset();
    refresh();
    // The error is shown after the refresh, so the alert appears over the updated list.
    if (!result) showError(result.error());
}

void RemoteHostsViewController::disconnectCurrent() {
    if (locked()) return;
    auto keep = shared_from_this();
    if (actions.disconnect) actions.disconnect();
    refresh();
}

void RemoteHostsViewController::manageHost(RemoteHostsButton& button) {
    if (locked()) {
        refresh();
        return;
    }
    const auto profile = row(button.identifier);
    if (!profile) {
        refresh();
        return;
    }
    const std::string id = profile->id;
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    auto sheet =
        ui::AlertController::create(profile->name, std::nullopt, ui::AlertController::Style::actionSheet);
    sheet->popoverSource = {button.shared_from_this(), button.bounds()};
    // "准备跨网" is offered only for a host that can be prepared and whose remote readiness is not
    // already reported ready.
    const bool ready = callbacks.remoteReadiness && callbacks.remoteReadiness(id).ready;
    if (actions.canPrepareRemote && actions.canPrepareRemote(id) && !ready) {
        sheet->addAction({"准备跨网", ui::AlertActionStyle::normal, [weak, id] {
                              auto self = weak.lock();
                              // Each action checks the lock again because it may have changed
                              // while the sheet was open.
                              if (!self || self->locked()) return;
                              if (self->actions.prepareRemote) self->actions.prepareRemote(id);
                              self->refresh();
                          }});
    }
    // The profile is copied into the action, so rename and removal use the name and id as they
    // were when the sheet opened.
    sheet->addAction({"重命名", ui::AlertActionStyle::normal, [weak, p = *profile] {
                          if (auto self = weak.lock()) self->editName(p);
                      }});
    sheet->addAction({"移除此电脑", ui::AlertActionStyle::destructive, [weak, p = *profile] {
                          if (auto self = weak.lock()) self->confirmRemoval(p);
                      }});
    sheet->addAction({"输入 Mac 局域网 IP", ui::AlertActionStyle::normal, [weak] {
                          if (auto self = weak.lock()) self->inputIP();
                      }});
    sheet->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    present(sheet);
}

void RemoteHostsViewController::editName(const RemoteHostProfile& profile) {
    if (locked()) return;
    auto alert = ui::AlertController::create("电脑名称", "例如：家里的 Mac、办公室 Windows");
    auto field = alert->addTextField();
    field->setText(profile.name);
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    std::weak_ptr<ui::TextField> weakField = field;
    // The field is held weakly. If it is gone, an empty name is passed on and rename decides
    // whether to accept it.
    alert->addAction({"保存", ui::AlertActionStyle::normal, [weak, weakField, id = profile.id] {
                          auto self = weak.lock();
                          if (!self || self->locked()) return;
                          auto entry = weakField.lock();
                          const std::string name = entry ? entry->text() : std::string();
                          const RemoteHostsStatus renamed =
                              self->actions.rename ? self->actions.rename(id, name) : RemoteHostsStatus{};
                          // On failure the list is not redrawn; only the error is shown.
                          if (!renamed) {
                              self->showError(renamed.error());
                              return;
                          }
                          self->refresh();
                      }});
    alert->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    alert->setPreferredAction("保存");
    present(alert);
}

void RemoteHostsViewController::confirmRemoval(const RemoteHostProfile& profile) {
    if (locked()) return;
    auto alert = ui::AlertController::create("移除“" + profile.name + "”？",
                                             "会清除此电脑的配对凭据，再次连接需要重新扫码。");
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    alert->addAction({"移除", ui::AlertActionStyle::destructive, [weak, id = profile.id] {
                          auto self = weak.lock();
                          if (!self || self->locked()) return;
                          const RemoteHostsStatus removed =
                              self->actions.remove ? self->actions.remove(id) : RemoteHostsStatus{};
                          if (!removed) {
                              self->showError(removed.error());
                              return;
                          }
                          self->refresh();
                      }});
    alert->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    present(alert);
}

void RemoteHostsViewController::add() {
    if (locked()) {
        refresh();
        return;
    }
    auto sheet = ui::AlertController::create(
        "添加电脑",
        "扫描自己的电脑助手二维码，或输入 Mac 局域网 IP 并在 Mac 授权。配对凭据只保存在本机钥匙串。",
        ui::AlertController::Style::actionSheet);
    // On a popover layout, the sheet points at the add button.
    sheet->popoverSource = {addButton_, addButton_->bounds()};
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    sheet->addAction({"扫一扫", ui::AlertActionStyle::normal, [weak] {
                          auto self = weak.lock();
                          if (!self || self->locked()) return;
                          // The scanner never shows over the list: the list
                          // closes first (and may be gone when that is done).
                          auto stillUnlocked = self->callbacks.connectionLocked;
                          auto scan = self->actions.addByScanning;
                          self->presenter()->dismiss(true, [stillUnlocked, scan] {
                              if (stillUnlocked && stillUnlocked()) return;
                              if (scan) scan();
                          });
                      }});
    sheet->addAction({"输入 Mac 局域网 IP", ui::AlertActionStyle::normal, [weak] {
                          if (auto self = weak.lock()) self->inputIP();
                      }});
    sheet->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    present(sheet);
}

void RemoteHostsViewController::inputIP() {
    // Pairing by address needs a receiver ID. Any attempt still running is cancelled before the
    // new dialog opens.
    if (locked() || ipPairingReceiverID.empty()) return;
    cancelIPPairing();
    auto alert = ui::AlertController::create(
        "输入 Mac 局域网 IP", "仅支持同一私有局域网 IPv4。请在 Mac 助手允许配对；首次信任以该电脑授权为准。");
    auto field = alert->addTextField();
    field->setPlaceholder("例如 192.168.1.10");
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    std::weak_ptr<ui::TextField> weakField = field;
    alert->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    alert->addAction({"请求配对", ui::AlertActionStyle::normal, [weak, weakField] {
                          auto self = weak.lock();
                          if (!self || self->locked()) return;
                          auto entry = weakField.lock();
                          const std::string address = entry ? entry->text() : std::string();
                          // Taken as typed: anything but a canonical private
                          // address is refused before any network activity.
                          if (LANIPPairing::privateIPv4(address)) {
                              self->beginIP(address);
                          } else {
                              self->showIPMessage(kAddressRefused);
                          }
                      }});
    alert->setPreferredAction("请求配对");
    present(alert);
}

void RemoteHostsViewController::beginIP(const std::string& address) {
    cancelIPPairing();
    // cancelIPPairing has just bumped ipTicket_, so this value belongs to this attempt alone. A
    // result from any earlier attempt fails the check in finishIP.
    const std::uint64_t ticket = ipTicket_;
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    auto waiting = ui::AlertController::create("等待 Mac 允许", "请在 Mac 助手点允许。60 秒后自动结束。");
    waiting->addAction({"取消", ui::AlertActionStyle::cancel, [weak] {
                            if (auto self = weak.lock()) self->cancelIPPairing();
                        }});
    present(waiting);
    // The waiting alert is held weakly, so cancelling or finishing can dismiss it if it is still
    // shown.
    ipWaiting_ = waiting;
    // The device name is cut to kDeviceNameLimit characters, not bytes, so a multi-byte character
    // is never split.
    const std::string name = firstCharacters(services_.deviceName, kDeviceNameLimit);
    auto started =
        ipClient_->start(address, ipPairingReceiverID, name,
                         [weak, ticket](Result<LANIPPairing::Grant, LANIPPairingClient::Error> result) {
                             if (auto self = weak.lock()) self->finishIP(ticket, std::move(result));
                         });
    // When the client will not start, the waiting alert is dismissed and the ticket bumped before
    // the message is shown.
    if (!started) {
        cancelIPPairing();
        showIPMessage(kStartFailed);
    }
}

void RemoteHostsViewController::finishIP(std::uint64_t ticket,
                                         Result<LANIPPairing::Grant, LANIPPairingClient::Error> result) {
    // A stale result is ignored. For example, an attempt that started at ticket 5 and was then
    // cancelled (ticket now 6) is dropped when it returns.
    if (ipTicket_ != ticket) return;
    // If the application is inactive or the list is out of its window, the result is dropped
    // without bumping the ticket or dismissing the waiting alert.
    if (!services_.runtime.application().isActive() || !inWindow()) return;
    // The ticket is bumped so a second delivery for the same attempt is ignored. The deferred step
    // checks against next, so a cancel in the meantime also drops the result.
    const std::uint64_t next = ++ipTicket_;
    auto waiting = ipWaiting_.lock();
    ipWaiting_.reset();
    std::weak_ptr<RemoteHostsViewController> weak = weakSelf(this);
    auto handle = [weak, next, result = std::move(result)] {
        auto self = weak.lock();
        if (!self || self->ipTicket_ != next || self->locked()) return;
        if (!self->services_.runtime.application().isActive() || !self->inWindow()) return;
        self->handleIPResult(result);
    };
    // The result is handled only after the waiting alert's dismissal completes, so its message can
    // be presented; with no waiting alert shown, it is handled at once.
    if (waiting && waiting->presentingViewController()) {
        waiting->dismiss(true, std::move(handle));
    } else {
        handle();
    }
}

void RemoteHostsViewController::handleIPResult(
    Result<LANIPPairing::Grant, LANIPPairingClient::Error> result) {
    if (!result) {
        showIPMessage(kPairingFailed);
        return;
    }
    showIPMessage(keepIPPairing(*result));
}

std::string RemoteHostsViewController::keepIPPairing(const LANIPPairing::Grant& grant) {
    if (!actions.importIPPairing || !pins_) return kSaveFailed;
    const std::string& host = grant.parsed.host;
    // Whether a pin already existed is read first. If that read fails, nothing is saved.
    const auto earlier = pins_->read(host);
    if (!earlier) return kSaveFailed;
    // The host key is pinned with the current wall time before the code is imported, so the import
    // finds the pin already in place.
    if (!pins_->save(grant.hostKey, host, services_.runtime.main().clock().wallMs())) return kSaveFailed;
    if (actions.importIPPairing(grant.code)) {
        refresh();
        return kSaved;
    }
    // No pin may stay for a computer that was not saved; one that was there
    // before stays.
    if (!*earlier) (void)pins_->remove(host);
    return kSaveFailed;
}

void RemoteHostsViewController::cancelIPPairing() {
    // Bumping the ticket makes any result still coming from the client stale. The waiting alert is
    // then dismissed without animation.
    ++ipTicket_;
    ipClient_->cancel();
    auto waiting = ipWaiting_.lock();
    ipWaiting_.reset();
    if (waiting && waiting->presentingViewController()) waiting->dismiss(false);
}

}  // namespace slate
