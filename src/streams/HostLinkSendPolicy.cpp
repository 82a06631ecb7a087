/*
 * Decides, without holding state, how the host link sends. It holds the message kind tables, the
 * verdict for a queued control message, the sealed-input payload and the route choice.
 * judgeQueuedControl applies its checks in a fixed order, so the first failing check names the
 * drop reason.
 */
#include "streams/HostLinkSendPolicy.h"

#include <algorithm>
#include <array>

namespace slate::streams {
namespace {

template <std::size_t N>
bool isOneOf(std::string_view type, const std::array<std::string_view, N>& kinds) {
    return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

constexpr std::array<std::string_view, 2> kWindowTransferKinds = {"sideWindowList", "sideWindowMove"};
constexpr std::array<std::string_view, 6> kLANActivityKinds = {
    "touch", "legacyText", "legacyKey", "legacyPointer", "scroll", "sideDisplayMode"};
constexpr std::array<std::string_view, 4> kSealedInputKinds = {"touch", "legacyText", "legacyKey",
                                                               "legacyPointer"};

ControlSendVerdict dropped(ControlDropReason reason) {
    return {ControlSendAction::drop, reason, false};
}

}  // namespace

bool isWindowTransferKind(std::string_view type) {
    return isOneOf(type, kWindowTransferKinds);
}
bool isLANActivityKind(std::string_view type) {
    return isOneOf(type, kLANActivityKinds);
}
bool isSealedInputKind(std::string_view type) {
    return isOneOf(type, kSealedInputKinds);
}

ControlSendVerdict judgeQueuedControl(const PreparedControl& message, const ControlSendState& state) {
    // Three conditions must all hold: the revision is current, a host is selected, and the active
    // session is the message's. Example: revision 7 with an active session intent of 6 is dropped
    // as staleSession.
    if (message.revision != state.hostIntentRevision || !state.hasIntentNonce ||
        state.activeSessionIntent != message.revision) {
        return dropped(ControlDropReason::staleSession);
    }
    if (message.ticket != state.secureInputEpoch) return dropped(ControlDropReason::foreignTicket);
    // A message without a generation skips this check.
    if (message.generation && *message.generation != state.sideGeneration) {
        return dropped(ControlDropReason::staleGeneration);
    }
    // A window transfer needs extend mode and a set allowed context equal to the current one. The
    // application must also be in the foreground and not backgrounded.
    if (isWindowTransferKind(message.type)) {
        const bool allowed = state.transferExtended && state.transferAllowedContext &&
                             *state.transferAllowedContext == state.windowTransferContext &&
                             state.foreground && !state.backgrounded;
        if (!allowed) return dropped(ControlDropReason::windowTransferRefused);
    }
    if (message.type == kPointerKind && !state.supportsNativePointer) {
        return dropped(ControlDropReason::pointerUnsupported);
    }
    // When sign-in is unlocked, each message that passed goes out plainly, and the LAN activity
    // kinds also ask the caller to note use of the pairing.
    if (!state.secureLoginLocked) {
        return {ControlSendAction::sendPlain, ControlDropReason::none, isLANActivityKind(message.type)};
    }
    // While the sign-in screen is locked only input travels, and only sealed
    // in the sign-in stream of a LAN host; a remote session gets nothing.
    if (state.hasRemoteClient || !state.hasSecureLoginStream || !isSealedInputKind(message.type)) {
        return dropped(ControlDropReason::lockedNotSealable);
    }
    return {ControlSendAction::sendSealed, ControlDropReason::none, false};
}

Result<Bytes, HostLinkFrameError> sealedInputFrame(ByteView record) {
    return frameHostLinkPayload({viewOf(kSealedInputTag), record});
}

WireRoute chooseWireRoute(const WireRouteState& state) {
    // A connection is used only when it exists and is the authenticated one. Otherwise the payload
    // is closed.
    const auto lanCheck = [&] {
        return state.hasConnection && state.connectionAuthenticated ? WireRoute::lan : WireRoute::closed;
    };
    if (state.coworkRunning) {
        // During cowork, a given connection still takes the LAN check. Otherwise the shown host
        // needs a ready frame and the application must be in front.
        if (state.connectionGiven) return lanCheck();
        if (!state.coworkHasActiveHost || !state.coworkFrameReady) return WireRoute::closed;
        if (!state.foreground || state.backgrounded) return WireRoute::closed;
        return state.coworkActiveUsesRemote ? WireRoute::coworkRemote : WireRoute::coworkLAN;
    }
    if (state.hasConnection) return lanCheck();
    // Without a connection, the remote client is chosen only while connected.
    if (state.hasRemoteClient && state.isConnected) return WireRoute::remoteClient;
    return WireRoute::closed;
}

}  // namespace slate::streams
