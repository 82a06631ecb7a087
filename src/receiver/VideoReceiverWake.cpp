// Waking a sleeping computer: the host's wake records, the wake state the
// screen polls, one round of magic packets for the current selection, and
// the wake diagnostics (connection events and "wake-ui-history.json").

#include <algorithm>

#include "platform/AtomicFile.h"
#include "platform/BoundedJson.h"
#include "receiver/VideoReceiver.h"
#include "streams/H264VideoPath.h"
#include "streams/HostPresence.h"

namespace slate {
namespace {

// Seconds of silence, from both application packets and visible samples, after which wakeProgress
// asks the screen for attention.
constexpr double kQuietSeconds = 8;
// The history file keeps only the newest 32 entries, and older ones are dropped from the front on
// each write.
constexpr std::size_t kMaxHistoryEntries = 32;
// Byte limit used both when reading the history file and when checking the new text before writing
// it.
constexpr std::size_t kMaxHistoryBytes = 32768;

// Flattens the presentation into the keys that both the connection event and each history entry
// carry.
nlohmann::json presentationValues(const WakePresentation& p) {
    return {{"wakeUIVisible", p.visible},   {"wakeUIEnabled", p.enabled},
            {"wakeUIOccluded", p.occluded}, {"wakeUIAwaitingFirstSample", p.awaitingFirstSample},
            {"wakeUIAttached", p.attached}, {"wakeUISized", p.sized}};
}

}  // namespace

// A send failure keeps its own message, while a relay error is named inside a fixed sentence.
std::string describe(const WakeRoundError& error) {
    if (const auto* sent = std::get_if<HostWakeError>(&error)) return sent->message;
    return "The operation couldn’t be completed. (RelayError." +
           std::string(name(std::get<RelayError>(error))) + ")";
}

// All route facts are read under the host intent lock, so the selection cannot change between the
// check and the store. Returns false when the route or the payload is refused.
bool VideoReceiver::handleHostWakeAccepted(ByteView payload) {
    std::lock_guard intent(hostIntentLock_);
    streams::HostWakeRouteState route;
    route.intentNonceSelected = selectedIntentNonce_.has_value();
    route.sessionIsCurrentIntent = activeSessionIntent_ == hostIntentRevision_;
    route.isConnected = isConnected_;
    route.connectionIsAuthenticated = connection_ && connection_ == authenticatedLocal_;
    route.hasRemoteClient = remoteClient_ != nullptr;
    // A selected LAN computer takes precedence over a remote one, here and in the wake and
    // acknowledgement calls below.
    route.selectedComputerID = selectedLANIntent_ ? selectedLANIntent_ : selectedRemoteIntent_;
    route.isPublicLANConnection = authenticatedLANHost_.has_value();
    route.relayInvitationLoaded = remoteInvitation_.has_value();
    route.currentPublicLANHostID = currentPublicLANHostID();
    if (!streams::acceptsHostWake(route)) return false;

    const auto record = hostWakeStore_.acceptLocalPayload(payload, route.selectedComputerID);
    if (!record) return false;
    const bool sleeping = record->knownReason() == HostWakeRecord::Reason::sleeping;
    const double now = clock_->uptime();
    // A sleeping reason stamps the notice time, and noteVisibleScreenProgress clears it once
    // pictures keep arriving for 8 s or more after that time. Any other reason clears both fields
    // at once.
    videoPath_->delivery()->withLock([sleeping, now](streams::VideoDeliveryFields& f) {
        f.hostReportsSleeping = sleeping;
        f.hostSleepNoticeAt = sleeping ? std::optional<double>(now) : std::nullopt;
    });
    recordConnectionEvent(sleeping ? "host-sleep-notice" : "host-wake-metadata");
    return true;
}

VideoReceiver::WakeProgress VideoReceiver::wakeProgress() const {
    std::optional<double> last;
    bool sleeping = false;
    double baseline = 0;
    double lastPacket = 0;
    // One locked read, so the four delivery fields belong to the same moment.
    videoPath_->delivery()->withLock([&](streams::VideoDeliveryFields& f) {
        last = f.lastVisibleSampleAt;
        sleeping = f.hostReportsSleeping;
        baseline = f.videoProgressBaseline;
        lastPacket = f.lastApplicationPacketAt;
    });
    const bool connected = isConnected_;
    const double now = clock_->uptime();
    // Being disconnected, or a host that reports sleeping, always needs attention.
    bool attention = !connected || sleeping;
    if (!attention) {
        // Before any visible sample, time counts from the baseline. After one, both the later of
        // packet and baseline and the last sample must be 8 s old. For example, baseline 10,
        // packet 20, sample 15 and now 28 give 8 and 13, so attention is on.
        if (!last)
            attention = now - baseline >= kQuietSeconds;
        else
            attention = now - std::max(lastPacket, baseline) >= kQuietSeconds && now - *last >= kQuietSeconds;
    }
    return {last, attention};
}

std::uint64_t VideoReceiver::hostIntentRevision() const {
    std::lock_guard intent(hostIntentLock_);
    return hostIntentRevision_;
}

// One round runs only while the caller's revision is current, the named computer is still
// selected, the screen is foreground and a wake record is stored. Every refusal reports
// RelayError::closed.
Result<HostWakeSender::DeliveryReport, WakeRoundError> VideoReceiver::wakeSelectedComputer(
    const std::string& computer, std::uint64_t revision) {
    std::lock_guard intent(hostIntentLock_);
    const auto refused = std::unexpected<WakeRoundError>(RelayError::closed);
    if (!selectedIntentNonce_ || revision != hostIntentRevision_) return refused;
    const auto selected = selectedLANIntent_ ? selectedLANIntent_ : selectedRemoteIntent_;
    if (!selected || *selected != computer) return refused;
    if (!visibility_.isForeground()) return refused;
    const auto record = hostWakeStore_.load(computer);
    if (!record) return refused;
    // The send runs with the intent lock held, so a selection change waits for it.
    auto report = HostWakeSender::send(*record, services_.wakeNetwork);
    if (!report) return std::unexpected<WakeRoundError>(report.error());
    return *report;
}

// Only the still-selected computer at the same revision clears the sleep notice, so a screen
// acting on an older selection changes nothing.
void VideoReceiver::acknowledgeWakeScreenRecovery(const std::string& computer, std::uint64_t revision) {
    std::lock_guard intent(hostIntentLock_);
    const auto selected = selectedLANIntent_ ? selectedLANIntent_ : selectedRemoteIntent_;
    if (!selected || *selected != computer || revision != hostIntentRevision_) return;
    videoPath_->delivery()->withLock([](streams::VideoDeliveryFields& f) {
        f.hostReportsSleeping = false;
        f.hostSleepNoticeAt.reset();
    });
}

void VideoReceiver::recordWakeEvent(std::string stage, std::optional<int> round, std::optional<int> packets,
                                    std::optional<double> elapsed) {
    // Runs on the receiver queue and records only the values that were given.
    queue_->async([weak = weak_from_this(), stage = std::move(stage), round, packets, elapsed] {
        auto self = weak.lock();
        if (!self) return;
        nlohmann::json values = nlohmann::json::object();
        if (round) values["wakeRound"] = *round;
        if (packets) values["wakePackets"] = *packets;
        if (elapsed) values["wakeElapsedSeconds"] = *elapsed;
        self->recordConnectionEvent(stage, values);
    });
}

void VideoReceiver::recordWakePresentation(WakePresentation presentation) {
    queue_->async([weak = weak_from_this(), presentation] {
        auto self = weak.lock();
        if (!self) return;
        const auto values = presentationValues(presentation);
        self->recordConnectionEvent("wake-ui-state", values);

        const auto& folder = self->services_.documents;
        std::error_code made;
        // Without a documents folder, or when it cannot be made, the event is still recorded but
        // no history is written.
        if (folder.empty()) return;
        std::filesystem::create_directories(folder, made);
        if (made) return;
        const auto file = folder / kWakeHistoryFile;
        nlohmann::json history = nlohmann::json::array();
        // A file that cannot be read within the limit, or that is not an array of objects, gives
        // way to a fresh history.
        if (auto bytes = file::readWhole(file, kMaxHistoryBytes)) {
            auto parsed = parseBoundedJson(*bytes);
            if (parsed && parsed->is_array() &&
                std::all_of(parsed->begin(), parsed->end(), [](const auto& e) { return e.is_object(); }))
                history = std::move(*parsed);
        }
        auto entry = values;
        entry["timestamp"] = self->clock_->wallMsPrecise() / 1000.0;
        entry["version"] = self->services_.buildVersion.value_or("unknown");
        history.push_back(std::move(entry));
        // For example, 33 entries after the push means the oldest one is erased.
        if (history.size() > kMaxHistoryEntries)
            history.erase(history.begin(),
                          history.begin() + static_cast<std::ptrdiff_t>(history.size() - kMaxHistoryEntries));
        // nlohmann's objects keep their keys sorted.
        const std::string text = history.dump();
        // A dump over the byte limit is skipped and the old file stays. Otherwise the file is
        // replaced atomically, readable by its owner only.
        if (text.size() > kMaxHistoryBytes) return;
        (void)file::writeAtomically(
            file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    });
}

}  // namespace slate
