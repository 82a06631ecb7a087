#pragma once
// The wake control's view of the receiver: its wake operations, selection
// and revision, the application's foreground state, and the device's Wi-Fi
// networks on the configured interface.

#include <memory>

#include "hosts/wake/HostWakeScreenModel.h"
#include "receiver/VideoReceiver.h"

namespace slate {

class VideoReceiverWakePort final : public WakeScreenPort {
public:
    explicit VideoReceiverWakePort(std::shared_ptr<VideoReceiver> receiver);

    Progress wakeProgress() override;
    std::optional<std::string> selectedComputerID() override;
    std::uint64_t hostIntentRevision() override;
    Result<HostWakeSender::DeliveryReport, std::string> wakeSelectedComputer(const std::string& computer,
                                                                             std::uint64_t revision) override;
    void acknowledgeWakeScreenRecovery(const std::string& computer, std::uint64_t revision) override;
    void recordWakeEvent(const std::string& stage, std::optional<int> round, std::optional<int> packets,
                         std::optional<double> elapsed) override;
    void recordWakePresentation(const std::array<bool, 6>& facts) override;
    bool applicationActive() override;
    double uptime() override;
    double now() override;
    std::vector<HostWakeRecord::LAN> wifiNetworks() override;
    bool broadcastWake() override;

private:
    std::shared_ptr<VideoReceiver> receiver_;
};

}  // namespace slate
