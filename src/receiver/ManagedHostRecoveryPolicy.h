#pragma once
// The managed computer's recovery record: the window that opens when its
// link is lost and closes with its next video sample, and a display-mode
// change that is requested, then confirmed by the host, then finished by
// the first video after the confirmation (a lost link takes the
// confirmation back). A plain value kept on the receiver queue.

#include <optional>
#include <string>
#include <string_view>

namespace slate {

struct ManagedHostRecoveryPolicy {
    std::optional<std::string> lostHost;  // lost and not yet followed by video
    std::optional<double> lostSince;      // uptime at which that window opened
    std::optional<std::string> changingHost;
    std::optional<std::string> requestedMode;  // "mirror" or "extend"
    bool confirmedMode = false;
    double grace = 30;

    // Opens the loss window unless it is already open for `host`; an
    // unfinished mode change of `host` loses its confirmation.
    void connectionLost(const std::string& host, double now);
    // The host's display state: confirmed when it settled on the requested
    // mode. Only for the computer whose mode is changing.
    void displayState(const std::string& host, std::string_view mode, bool transitioning);
    // A video sample of `host`: closes its loss window and finishes a
    // confirmed mode change.
    void receivedVideo(const std::string& host);
};

}  // namespace slate
