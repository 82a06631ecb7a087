#pragma once
// Which tablet camera stream, and which capture epoch of it, the host
// currently accepts frames for. The receiver opens it when it announces a
// stream to the host and closes it when the stream ends, on every stream
// reset and on loss of the connection; the screen and the receiver consult
// it before a frame is sent. Every access holds the gate's lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace slate::media {

class IPadCameraSendGate {
public:
    IPadCameraSendGate() = default;  // neither stream nor epoch
    IPadCameraSendGate(const IPadCameraSendGate&) = delete;
    IPadCameraSendGate& operator=(const IPadCameraSendGate&) = delete;

    // Sets both together. `stream` is a UUID in any letter case.
    void open(std::string_view stream, std::uint64_t epoch);
    // Clears both: no frame is allowed until the gate is opened again.
    void stop();
    // True only when the gate holds exactly this stream (compared as a UUID,
    // whatever the letter case) and this epoch.
    bool allows(std::string_view stream, std::uint64_t epoch) const;

    std::optional<std::string> stream() const;  // upper-case canonical text
    std::optional<std::uint64_t> epoch() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> stream_;   // guarded by lock_
    std::optional<std::uint64_t> epoch_;  // guarded by lock_
};

}  // namespace slate::media
