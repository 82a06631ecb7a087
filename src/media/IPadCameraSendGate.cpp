/*
 * Keeps one optional stream and epoch pair under a mutex: open() sets both, stop() clears both,
 * and allows() compares a caller's pair with it after putting the stream in upper-case form, so
 * either side may use any letter case.
 */
#include "media/IPadCameraSendGate.h"

#include "platform/Uuid.h"

namespace slate::media {

void IPadCameraSendGate::open(std::string_view stream, std::uint64_t epoch) {
    std::lock_guard guard(lock_);
    stream_ = uuid::upper(stream);
    epoch_ = epoch;
}

void IPadCameraSendGate::stop() {
    std::lock_guard guard(lock_);
    stream_.reset();
    epoch_.reset();
}

bool IPadCameraSendGate::allows(std::string_view stream, std::uint64_t epoch) const {
    // Converted before the lock is taken, so the lock covers only the comparison.
    const std::string wanted = uuid::upper(stream);
    std::lock_guard guard(lock_);
    return stream_ && epoch_ && *stream_ == wanted && *epoch_ == epoch;
}

std::optional<std::string> IPadCameraSendGate::stream() const {
    std::lock_guard guard(lock_);
    return stream_;
}

std::optional<std::uint64_t> IPadCameraSendGate::epoch() const {
    std::lock_guard guard(lock_);
    return epoch_;
}

}  // namespace slate::media
