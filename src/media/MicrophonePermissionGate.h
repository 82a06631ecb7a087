#pragma once
// Whether microphone packets may be produced or sent, with a generation that
// moves on every switch so work started under an earlier permission can tell
// it is stale. The audio controller and the receiver each hold one. Callable
// from any thread; every read and write happens under the gate's own lock,
// held only for those few instructions.

#include <cstdint>
#include <mutex>
#include <optional>

namespace slate::media {

class MicrophonePermissionGate {
public:
    // Disabled at generation 0.
    MicrophonePermissionGate() = default;
    MicrophonePermissionGate(const MicrophonePermissionGate&) = delete;
    MicrophonePermissionGate& operator=(const MicrophonePermissionGate&) = delete;

    // When enabled: the generation rises by one and the gate closes. A closed
    // gate stays as it is.
    void close();
    // When `enabled` differs from the current value the generation rises by
    // one; then the gate takes the value.
    void set(bool enabled);

    // The generation to carry with a packet, read while enabled; none while
    // the gate is closed.
    std::optional<std::uint64_t> ticket() const;
    // True while the gate is enabled and still at the ticket's generation.
    bool isCurrent(std::uint64_t ticket) const;

    bool enabled() const;
    std::uint64_t generation() const;

private:
    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;  // guarded by lock_
    bool enabled_ = false;          // guarded by lock_
};

}  // namespace slate::media
