#pragma once
// What a remote cowork peer uses of its host's internet session (relay or
// direct path). The receiver implements it over its remote path client;
// tests give a recording one. The client works and calls back on the queue
// of the peer set that owns it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pairing/RelayError.h"
#include "platform/Bytes.h"

namespace slate {

class CoworkRemoteClient {
public:
    struct Callbacks {
        std::function<void()> onReady;      // a path was committed
        std::function<void()> onPath;       // the committed path changed (relay to direct)
        std::function<void(Bytes)> onData;  // application bytes of the committed path, in order
        std::function<void()> onClosed;     // the session ended
    };
    using SendCompletion = std::function<void(std::optional<RelayError>)>;

    virtual ~CoworkRemoteClient() = default;

    // Replaces every callback; empty ones clear them. The client's own
    // diagnostic and byte-count callbacks are cleared as well.
    virtual void setCallbacks(Callbacks callbacks) = 0;
    virtual void start() = 0;
    // Ends the session (asynchronously on its queue).
    virtual void stop() = 0;
    // Sends application bytes on the committed path; the completion runs
    // once on the queue (`closed` without a committed path).
    virtual void sendPlainData(Bytes data, SendCompletion completion) = 0;
    // "unselected" until a path is committed, "relay", else the direct route.
    virtual std::string selectedRoute() const = 0;
    // The longer start deadline of the diagnostic long ICE probe applies.
    virtual bool longStartDeadline() const = 0;
    // The session object behind this client: two clients over the same
    // session are the same host link.
    virtual const void* session() const = 0;
};

}  // namespace slate
