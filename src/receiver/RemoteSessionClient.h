#pragma once
// What the receiver uses of the client of a remote session (relay or direct
// path). The receiver holds at most one; the client works and calls back on
// the receiver queue. Until the relay client exists the receiver never makes
// one, and every remote branch of the LAN logic sees "no remote client".

#include <functional>
#include <optional>
#include <string>

#include "pairing/RelayError.h"
#include "platform/Bytes.h"

namespace slate {

class RemoteSessionClient {
public:
    virtual ~RemoteSessionClient() = default;

    // Ends the session (asynchronously on its queue); later calls do nothing.
    virtual void stop() = 0;
    // Sends one whole host link frame on the selected path, in order; the
    // completion reports the path's result once.
    virtual void sendPlainData(Bytes frame, std::function<void(std::optional<RelayError>)> completion) = 0;

    // What the receiver's continuity and watchdog read and set.
    // The session has ended, by stop() or by itself.
    virtual bool isClosed() const = 0;
    // It ended in a way that the receiver recovers by starting over.
    virtual bool isClosedForRecovery() const = 0;
    // The path it runs over; "unselected" until one was chosen.
    virtual std::string selectedRoute() const = 0;
    // Allows or forbids moving the session from the relay to a direct path.
    virtual void setRelayUpgradeAllowed(bool allowed) = 0;
};

}  // namespace slate
