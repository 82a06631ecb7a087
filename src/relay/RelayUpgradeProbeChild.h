#pragma once
// What a relay upgrade session needs of the probe session of an attempt: a
// second, probe-only remote session that tries to open a direct path while
// the relay keeps carrying the traffic. The remote client adapts itself to
// this; tests give a fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "relay/RelayClientError.h"

namespace slate {

class RelayUpgradeProbeChild {
public:
    using SendDone = std::function<void(std::optional<RelayClientError>)>;

    struct Handlers {
        std::function<void()> onReady;         // the child committed to a path
        std::function<void(ByteView)> onData;  // bytes received on that path
        std::function<void()> onClosed;        // the child ended, for whatever reason
    };

    virtual ~RelayUpgradeProbeChild() = default;

    // Set once, before start(); calls come on the session's queue.
    virtual void setHandlers(Handlers handlers) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // "relay", "unselected" or the text of the direct route.
    virtual std::string selectedRoute() const = 0;
    virtual void sendPlainData(Bytes bytes, SendDone done) = 0;
    // The local UDP port a later direct attempt may reuse, when the child's
    // direct path knows one.
    virtual std::optional<std::uint16_t> reusableLocalPortForRecovery() const { return std::nullopt; }
};

}  // namespace slate
