/*
 * Implements the gate's switches and reads. Each method takes lock_ for its whole body, so
 * enabled_ and generation_ are always read and changed together. A ticket taken from ticket() can
 * therefore be checked against a later isCurrent() without the two fields getting out of step.
 */
#include "media/MicrophonePermissionGate.h"

namespace slate::media {

void MicrophonePermissionGate::close() {
    std::lock_guard guard(lock_);
    if (!enabled_) return;
    ++generation_;
    enabled_ = false;
}

void MicrophonePermissionGate::set(bool enabled) {
    std::lock_guard guard(lock_);
    // Only a real change moves the generation, so setting the same value again leaves issued
    // tickets valid. For example, at generation 3 while enabled, set(true) keeps 3 and set(false)
    // makes 4.
    if (enabled != enabled_) ++generation_;
    enabled_ = enabled;
}

std::optional<std::uint64_t> MicrophonePermissionGate::ticket() const {
    std::lock_guard guard(lock_);
    if (!enabled_) return std::nullopt;
    return generation_;
}

bool MicrophonePermissionGate::isCurrent(std::uint64_t ticket) const {
    std::lock_guard guard(lock_);
    return enabled_ && generation_ == ticket;
}

bool MicrophonePermissionGate::enabled() const {
    std::lock_guard guard(lock_);
    return enabled_;
}

std::uint64_t MicrophonePermissionGate::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

}  // namespace slate::media
