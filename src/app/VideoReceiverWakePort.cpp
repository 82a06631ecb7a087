/*
 * Implements the wake screen's port as thin calls into one shared receiver, converting only where
 * the two sides' types differ. Progress is copied field by field, and a failed wake's error is
 * turned into text by describe. The presentation flags are copied out of the array, and the wall
 * clock is scaled from milliseconds to seconds.
 */
#include "app/VideoReceiverWakePort.h"

namespace slate {

VideoReceiverWakePort::VideoReceiverWakePort(std::shared_ptr<VideoReceiver> receiver)
    : receiver_(std::move(receiver)) {}

WakeScreenPort::Progress VideoReceiverWakePort::wakeProgress() {
    const auto progress = receiver_->wakeProgress();
    return {progress.lastSample, progress.needsAttention};
}

std::optional<std::string> VideoReceiverWakePort::selectedComputerID() {
    return receiver_->selectedComputerID();
}

std::uint64_t VideoReceiverWakePort::hostIntentRevision() {
    return receiver_->hostIntentRevision();
}

Result<HostWakeSender::DeliveryReport, std::string> VideoReceiverWakePort::wakeSelectedComputer(
    const std::string& computer, std::uint64_t revision) {
    auto report = receiver_->wakeSelectedComputer(computer, revision);
    // A failure becomes describe's text; a success returns the receiver's delivery report as it
    // is.
    if (!report) return std::unexpected(describe(report.error()));
    return *report;
}

void VideoReceiverWakePort::acknowledgeWakeScreenRecovery(const std::string& computer,
                                                          std::uint64_t revision) {
    receiver_->acknowledgeWakeScreenRecovery(computer, revision);
}

void VideoReceiverWakePort::recordWakeEvent(const std::string& stage, std::optional<int> round,
                                            std::optional<int> packets, std::optional<double> elapsed) {
    receiver_->recordWakeEvent(stage, round, packets, elapsed);
}

void VideoReceiverWakePort::recordWakePresentation(const std::array<bool, 6>& f) {
    receiver_->recordWakePresentation({f[0], f[1], f[2], f[3], f[4], f[5]});
}

bool VideoReceiverWakePort::applicationActive() {
    return receiver_->visibility().isForeground();
}

double VideoReceiverWakePort::uptime() {
    return receiver_->clock().uptime();
}

double VideoReceiverWakePort::now() {
    // wallMsPrecise is in milliseconds, so dividing by 1000.0 gives seconds with the fraction
    // kept; for example, 1500 ms becomes 1.5.
    return receiver_->clock().wallMsPrecise() / 1000.0;
}

std::vector<HostWakeRecord::LAN> VideoReceiverWakePort::wifiNetworks() {
    // HostWakeRecord builds the list from the interface name in the receiver's wake network
    // settings.
    return HostWakeRecord::wifiNetworks(receiver_->wakeNetwork().interfaceName);
}

bool VideoReceiverWakePort::broadcastWake() {
    return receiver_->wakeNetwork().broadcast;
}

}  // namespace slate
