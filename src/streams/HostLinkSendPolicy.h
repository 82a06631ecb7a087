#pragma once
// The send rules of the host link, as decisions over snapshots of the
// receiver's state. The receiver reads the snapshot on its queue under the
// locks that guard those fields (the host-intent lock for the whole step),
// asks here, and acts on the answer; nothing here holds state or resources.
//
// judgeQueuedControl: whether a control message made earlier (ControlMessage.h)
// still belongs to the current session, input epoch and side generation, and
// whether it leaves plainly or sealed in the secure sign-in stream.
// chooseWireRoute: which path carries a framed payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "streams/ControlMessage.h"
#include "streams/HostLinkFrame.h"

namespace slate::streams {

// Fixed message kinds the send path treats specially.
bool isWindowTransferKind(std::string_view type);  // "sideWindowList", "sideWindowMove"
bool isLANActivityKind(std::string_view type);     // sending one counts as use of the LAN pairing
bool isSealedInputKind(std::string_view type);     // the only kinds that travel while sign-in is locked
inline constexpr std::string_view kPointerKind = "legacyPointer";

// Tag of a payload that carries one record of the secure sign-in stream.
inline constexpr std::string_view kSealedInputTag = "SL71";

// What the queued step of a control message reads, all at the same moment.
struct ControlSendState {
    std::uint64_t hostIntentRevision = 0;
    bool hasIntentNonce = false;  // a host is selected
    std::uint64_t activeSessionIntent = 0;
    std::string secureInputEpoch;
    std::int64_t sideGeneration = 0;
    // Window transfer: possible (extend mode) and allowed for this context.
    bool transferExtended = false;
    std::optional<std::string> transferAllowedContext;
    std::string windowTransferContext;
    bool foreground = false;    // the visibility gate's flag
    bool backgrounded = false;  // the application is in the background
    bool supportsNativePointer = false;
    bool secureLoginLocked = false;  // the host's sign-in screen is locked
    bool hasRemoteClient = false;
    bool hasSecureLoginStream = false;
};

enum class ControlSendAction {
    drop,
    sendPlain,   // the frame, on the connection the caller gave (or the route of the moment)
    sendSealed,  // "SL71" + the sealed JSON, framed, on the route of the moment (never the given connection)
};

enum class ControlDropReason {
    none,
    staleSession,           // the selection changed, nothing is selected, or another session runs
    foreignTicket,          // the secure-input epoch changed
    staleGeneration,        // the side generation changed
    windowTransferRefused,  // not in extend mode for this context, or not in the foreground
    pointerUnsupported,     // the host does not take pointer messages
    lockedNotSealable,      // sign-in screen locked and this message may not travel sealed now
};

struct ControlSendVerdict {
    ControlSendAction action = ControlSendAction::drop;
    ControlDropReason reason = ControlDropReason::none;
    // Record use of the LAN pairing (without confirming) before the plain send.
    bool notesLANActivity = false;
};

ControlSendVerdict judgeQueuedControl(const PreparedControl& message, const ControlSendState& state);

// The payload of a sealed input message: "SL71" followed by one record of the
// secure sign-in stream, framed like any payload.
Result<Bytes, HostLinkFrameError> sealedInputFrame(ByteView record);

// What the route choice reads. The connection is the one the caller gave, or
// the current LAN connection when none was given.
struct WireRouteState {
    bool connectionGiven = false;
    bool hasConnection = false;
    bool connectionAuthenticated = false;  // that connection is the authenticated one
    bool hasRemoteClient = false;
    bool isConnected = false;
    // A running two-computer session and its shown host.
    bool coworkRunning = false;
    bool coworkHasActiveHost = false;
    bool coworkFrameReady = false;  // the shown host's first frame since the last switch was shown
    bool coworkActiveUsesRemote = false;
    bool foreground = false;
    bool backgrounded = false;
};

enum class WireRoute {
    lan,           // the connection (given or current)
    remoteClient,  // the remote session client
    coworkLAN,     // the shown cowork host over its LAN peer
    coworkRemote,  // the shown cowork host over its remote peer
    closed,        // no path may carry it: complete with the relay error "closed"
};

WireRoute chooseWireRoute(const WireRouteState& state);

}  // namespace slate::streams
