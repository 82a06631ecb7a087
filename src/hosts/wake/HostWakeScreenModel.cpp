/*
 * Drives the screen's wake control over a WakeScreenPort and a HostWakeStore. wakeHost() sends the
 * first round itself, and only if it goes out does it keep a HostWakeAttemptPolicy and set the
 * waiting flag. Each later refresh() calls poll(), where the policy decides whether to send
 * another round, wait, or finish as resumed, cancelled or timed out. refresh() also builds the
 * button's visibility, enablement, title and explanation from the port's progress, the selected
 * computer's stored record and the current Wi-Fi networks.
 */
#include "hosts/wake/HostWakeScreenModel.h"

#include <utility>

namespace slate {

HostWakeScreenModel::HostWakeScreenModel(std::shared_ptr<WakeScreenPort> port,
                                         std::shared_ptr<HostWakeStore> store)
    : port_(std::move(port)), store_(std::move(store)) {}

// Clears the attempt and the waiting flag but leaves the delivery, failure and status texts alone,
// so text set after a timeout is still shown by refresh().
void HostWakeScreenModel::end() {
    wakeAttempt_.reset();
    wakeWaiting_ = false;
}

void HostWakeScreenModel::endQuietly() {
    end();
}

// On failure, returns the port's error unchanged, with no event and no text change. On success,
// logs the round index, the packet count and the seconds since the attempt started, then picks the
// waiting text by whether any packet reached a broadcast address.
Result<HostWakeSender::DeliveryReport, std::string> HostWakeScreenModel::sendRound(
    const HostWakeAttemptPolicy& attempt, int round) {
    auto report = port_->wakeSelectedComputer(attempt.computer, attempt.intent);
    if (!report) return report;
    port_->recordWakeEvent("wake-request-sent", round, report->packets, port_->uptime() - attempt.started);
    wakeDeliveryText_ = report->unicastOnly ? "已发送单播兼容唤醒请求，正在等待电脑画面恢复…"
                                            : "已发送局域网唤醒请求，正在等待电脑画面恢复…";
    return report;
}

void HostWakeScreenModel::poll() {
    if (!wakeAttempt_) return;
    HostWakeAttemptPolicy::Inputs in;
    in.now = port_->uptime();
    in.applicationActive = port_->applicationActive();
    in.selectedComputer = port_->selectedComputerID();
    in.revision = port_->hostIntentRevision();
    in.lastVisibleSample = port_->wakeProgress().lastSample;
    const double elapsed = in.now - wakeAttempt_->started;
    // The round index is consumed by evaluate() before the round is sent,
    // so a failed round is never sent again.
    const auto decision = wakeAttempt_->evaluate(in);
    switch (decision.outcome) {
        case HostWakeAttemptPolicy::Outcome::cancelled:
            wakeFailureText_.reset();
            port_->recordWakeEvent("wake-request-cancelled", std::nullopt, std::nullopt, elapsed);
            end();
            break;
        case HostWakeAttemptPolicy::Outcome::resumed:
            port_->acknowledgeWakeScreenRecovery(wakeAttempt_->computer, wakeAttempt_->intent);
            wakeFailureText_.reset();
            port_->recordWakeEvent("wake-screen-resumed", std::nullopt, std::nullopt, elapsed);
            end();
            break;
        // Setting the timeout text in all three fields means refresh() shows it as the failure
        // text once waiting is off, and the screen takes it once as a status line.
        case HostWakeAttemptPolicy::Outcome::timedOut:
            port_->recordWakeEvent("wake-request-timeout", std::nullopt, std::nullopt, elapsed);
            end();
            wakeDeliveryText_ = kTimeoutText;
            wakeFailureText_ = kTimeoutText;
            statusText_ = kTimeoutText;
            break;
        case HostWakeAttemptPolicy::Outcome::sendRound: {
            const auto attempt = *wakeAttempt_;
            // A failed later round is only logged: the attempt stays active, and the policy
            // decides the next step on a later poll.
            if (!sendRound(attempt, decision.round))
                port_->recordWakeEvent("wake-round-send-failed", decision.round, std::nullopt, elapsed);
            break;
        }
        case HostWakeAttemptPolicy::Outcome::wait:
            break;
    }
}

// While cowork runs, returns the defaults (hidden, disabled, plain title, empty explanation)
// without polling, so a running attempt does not advance on this call.
HostWakeScreenModel::Controls HostWakeScreenModel::refresh(const ViewFacts& facts) {
    Controls controls;
    if (facts.coworkRuns) return controls;
    poll();
    const auto progress = port_->wakeProgress();
    controls.visible = progress.needsAttention || wakeWaiting_;
    const auto computer = port_->selectedComputerID();
    std::optional<HostWakeRecord> record;
    if (computer) record = store_->load(computer, port_->now());
    if (record) controls.title = std::string(kTitle) + " · " + record->name;
    const auto networks = port_->wifiNetworks();
    // Enabled needs a stored record, a host needing attention, no attempt in progress, at least
    // one target reachable from a current Wi-Fi network and an active application.
    controls.enabled = record && progress.needsAttention && !wakeWaiting_ &&
                       !record->usableTargets(networks).empty() && port_->applicationActive();

    const std::array<bool, 6> signature = {controls.visible, controls.enabled,
                                           facts.occluded,   !progress.lastSample.has_value(),
                                           facts.attached,   facts.sized};
    // Reported only on change; the first call always reports because the stored signature starts
    // empty.
    if (wakeUIStateSignature_ != signature) {
        wakeUIStateSignature_ = signature;
        port_->recordWakePresentation(signature);
    }

    if (wakeWaiting_) {
        controls.explanation = wakeDeliveryText_;
    } else if (wakeFailureText_) {
        controls.explanation = *wakeFailureText_;
    } else if (record) {
        const auto why = record->whyUnavailable(networks);
        const auto reason = record->knownReason();
        if (why)
            controls.explanation = *why;
        else if (reason == HostWakeRecord::Reason::sleeping)
            controls.explanation = "电脑已进入睡眠；可尝试局域网兼容唤醒，尚不能保证硬件响应。";
        else if (reason == HostWakeRecord::Reason::noTarget)
            controls.explanation = "网卡暂未取得新地址；将尝试上次同一电脑的地址，可能已失效。";
        else if (port_->broadcastWake())
            controls.explanation = "将向同一局域网发送广播和单播唤醒请求；是否唤醒取决于电脑网卡及系统设置。";
        else
            controls.explanation = "当前签名仅支持单播兼容唤醒；电脑睡眠后地址缓存失效可能无法唤醒。";
    } else if (computer) {
        controls.explanation = "请先连接一次这台已开启网络唤醒的电脑，保存对应唤醒信息。";
    } else {
        controls.explanation = "请先从电脑列表选择要连接或唤醒的电脑。";
    }
    return controls;
}

// Returns nothing both when it refuses (waiting, inactive, no attention needed, no selected
// computer or no stored record) and when the first round goes out. Only a failed first round
// returns text, and then no attempt is kept and waiting stays false.
std::optional<std::string> HostWakeScreenModel::wakeHost() {
    if (wakeWaiting_ || !port_->applicationActive()) return std::nullopt;
    if (!port_->wakeProgress().needsAttention) return std::nullopt;
    const auto computer = port_->selectedComputerID();
    if (!computer || !store_->load(computer, port_->now())) return std::nullopt;
    HostWakeAttemptPolicy attempt{*computer, port_->hostIntentRevision(), port_->uptime(), 1};
    wakeFailureText_.reset();
    port_->recordWakeEvent("wake-request-started", std::nullopt, std::nullopt, std::nullopt);
    auto first = sendRound(attempt, 0);
    if (!first) {
        port_->recordWakeEvent("wake-initial-send-failed", std::nullopt, std::nullopt, std::nullopt);
        return first.error();
    }
    wakeAttempt_ = attempt;
    wakeWaiting_ = true;
    statusText_ = kStartedStatus;
    return std::nullopt;
}

}  // namespace slate
