#pragma once
// Two rules of the host's presence messages that need no receiver state of
// their own:
//
// HostSleepProgress: what the receiver knows about the host going to sleep
// ("hostWake" with the reason "sleeping") and about pictures arriving since.
// A host that keeps showing pictures 8 s after its sleep notice is taken as
// awake again. The receiver keeps one under its video lock.
//
// acceptsHostWake: a "hostWake" is taken only on the local LAN session of
// the selected computer, so a wake record is never stored for another one.

#include <algorithm>
#include <optional>
#include <string>

namespace slate::streams {

struct HostSleepProgress {
    static constexpr double kAwakeAfterSeconds = 8;

    bool hostReportsSleeping = false;
    std::optional<double> hostSleepNoticeAt;    // uptime of the sleep notice
    std::optional<double> lastVisibleSampleAt;  // uptime of the latest visible picture

    // A stored wake record: sleeping when its reason is "sleeping"; any other
    // reason (or none) clears both.
    void hostWake(bool sleeping, double now) {
        hostReportsSleeping = sleeping;
        hostSleepNoticeAt = sleeping ? std::optional<double>(now) : std::nullopt;
    }

    // Host content became visible at `receivedAt` (a displayed sample or a
    // sign-in image). The notice time itself stays.
    void noteVisibleScreenProgress(double receivedAt) {
        lastVisibleSampleAt = lastVisibleSampleAt ? std::max(*lastVisibleSampleAt, receivedAt) : receivedAt;
        if (hostSleepNoticeAt && receivedAt - *hostSleepNoticeAt >= kAwakeAfterSeconds)
            hostReportsSleeping = false;
    }
};

// What the "hostWake" admission reads, under the host-intent lock.
struct HostWakeRouteState {
    bool intentNonceSelected = false;
    bool sessionIsCurrentIntent = false;  // activeSessionIntent equals hostIntentRevision
    bool isConnected = false;
    bool connectionIsAuthenticated = false;  // a current LAN connection, and it is the authenticated one
    bool hasRemoteClient = false;
    std::optional<std::string> selectedComputerID;
    bool isPublicLANConnection = false;  // the connection is a LAN-paired host's
    bool relayInvitationLoaded = false;
    std::optional<std::string> currentPublicLANHostID;
};

bool acceptsHostWake(const HostWakeRouteState& state);

}  // namespace slate::streams
