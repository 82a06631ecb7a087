/*
 * Keeps one process-wide sink and its level; each line is formatted, given its prefix and handed
 * to the sink's callback.
 */
#include "p2p/ice/LibraryLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace slate::ice {
namespace {

// The logger is process-wide by the C interface's contract: one install call
// covers every connection.
struct Sink {
    std::mutex mutex;
    LogSink sink = nullptr;
    std::atomic<int> level{0};
};

Sink& sink() {
    static Sink s;
    return s;
}

void emit(LogLevel level, const char* prefix, const char* format, va_list args) {
    if (!logEnabled(level)) return;
    char buf[1024];
    // Longer lines are cut at the 1023 characters the buffer holds.
    std::vsnprintf(buf, sizeof buf, format, args);
    std::string line = std::string(prefix) + buf;
    LogSink target;
    {
        std::lock_guard lock(sink().mutex);
        target = sink().sink;
    }
    if (target) target(static_cast<rtcLogLevel>(level), line.c_str());
}

}  // namespace

void setLogSink(LogLevel level, LogSink target) {
    std::lock_guard lock(sink().mutex);
    sink().sink = target;
    // A null sink leaves level 0, which disables every level.
    sink().level = target ? static_cast<int>(level) : 0;
}

bool logEnabled(LogLevel level) {
    int l = static_cast<int>(level);
    // For example, with the level set to warning (3), error (2) passes and info (4) does not; the
    // relaxed read takes no lock.
    return l > 0 && l <= sink().level.load(std::memory_order_relaxed);
}

void logLine(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(level, "", format, args);
    va_end(args);
}

void agentLog(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(level, "juice: ", format, args);
    va_end(args);
}

}  // namespace slate::ice
