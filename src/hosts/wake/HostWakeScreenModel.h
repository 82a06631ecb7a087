#pragma once
// The receiver screen's wake control, without the views: what the wake
// button and its explanation line show, starting a wake request, and
// advancing it once a second (rounds at 0, 1, 3, 6 and 10 s, then waiting
// up to 45 s for the computer's picture). Main queue only.
//
// The screen owns one, hands it a WakeScreenPort over its receiver, calls
// refresh() from its one-second wake timer and on host wake messages and
// connection changes, and applies the returned controls to its views.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/wake/HostWakeAttemptPolicy.h"
#include "hosts/wake/HostWakeRecord.h"
#include "hosts/wake/HostWakeSender.h"
#include "hosts/wake/HostWakeStore.h"
#include "platform/Result.h"

namespace slate {

// What the wake control needs of the receiver and of the device.
class WakeScreenPort {
public:
    struct Progress {
        std::optional<double> lastSample;
        bool needsAttention = false;
    };
    virtual ~WakeScreenPort() = default;
    virtual Progress wakeProgress() = 0;
    virtual std::optional<std::string> selectedComputerID() = 0;
    virtual std::uint64_t hostIntentRevision() = 0;
    // One round; the error is the text to show.
    virtual Result<HostWakeSender::DeliveryReport, std::string> wakeSelectedComputer(
        const std::string& computer, std::uint64_t revision) = 0;
    virtual void acknowledgeWakeScreenRecovery(const std::string& computer, std::uint64_t revision) = 0;
    virtual void recordWakeEvent(const std::string& stage, std::optional<int> round,
                                 std::optional<int> packets, std::optional<double> elapsed) = 0;
    virtual void recordWakePresentation(const std::array<bool, 6>& facts) = 0;
    virtual bool applicationActive() = 0;
    virtual double uptime() = 0;
    virtual double now() = 0;  // seconds since 1970
    virtual std::vector<HostWakeRecord::LAN> wifiNetworks() = 0;
    // Whether rounds also go to the broadcast address (chooses the
    // explanation of a ready record).
    virtual bool broadcastWake() = 0;
};

class HostWakeScreenModel {
public:
    static constexpr const char* kTitle = "兼容唤醒电脑";
    static constexpr const char* kTimeoutText =
        "45秒内未恢复电脑画面，请在电脑端检查睡眠及网络唤醒设置后重试。";
    static constexpr const char* kStartedStatus = "已发送唤醒请求，等待电脑画面恢复";
    static constexpr const char* kAlertTitle = "无法发送唤醒请求";

    // Facts about the views that only the screen knows.
    struct ViewFacts {
        bool coworkRuns = false;
        bool occluded = false;  // another view controller is presented
        bool attached = false;  // the button is in a window
        bool sized = false;     // the button has a width and a height
    };
    struct Controls {
        bool visible = false;
        bool enabled = false;
        std::string title = kTitle;
        std::string explanation;
    };

    HostWakeScreenModel(std::shared_ptr<WakeScreenPort> port, std::shared_ptr<HostWakeStore> store);

    Controls refresh(const ViewFacts& facts);
    // The wake button's action. A failed first round gives the alert's
    // message; the status line may change (statusText()).
    std::optional<std::string> wakeHost();
    // Ends a running request without an event (disconnect, cowork, leaving
    // the active state, the screen going away).
    void endQuietly();

    bool waiting() const { return wakeWaiting_; }
    // A status line to show, once: taken by the screen after each call.
    std::optional<std::string> takeStatusText() { return std::exchange(statusText_, std::nullopt); }

private:
    void poll();
    Result<HostWakeSender::DeliveryReport, std::string> sendRound(const HostWakeAttemptPolicy& attempt,
                                                                  int round);
    void end();

    std::shared_ptr<WakeScreenPort> port_;
    std::shared_ptr<HostWakeStore> store_;
    bool wakeWaiting_ = false;
    std::string wakeDeliveryText_;
    std::optional<std::string> wakeFailureText_;
    std::optional<HostWakeAttemptPolicy> wakeAttempt_;
    std::optional<std::array<bool, 6>> wakeUIStateSignature_;
    std::optional<std::string> statusText_;
};

}  // namespace slate
