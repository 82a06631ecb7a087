/*
 * Formats log lines and fans them out. The printf-style entry points format into a 512-byte stack
 * buffer, or into a heap string sized from the length vsnprintf reports, and then call write().
 * Under one process-wide mutex, write() hands the line to every attached CaptureSink and, unless
 * some sink was attached with echo off, prints "[component] tag message" to stderr in a single
 * fwrite. Sinks register and unregister themselves in their constructor and destructor under that
 * same mutex, which also guards the lines they collect.
 */
#include "platform/Log.h"

#include <algorithm>
#include <cstdio>

namespace slate::log {

namespace {

// The console and the attached capture sinks. Logging is the one facility
// every part of the program shares, so this registry is process-wide; it
// holds no program state beyond who is listening.
struct Registry {
    std::mutex mutex;
    std::vector<CaptureSink*> sinks;
    // A count rather than a flag, so quiet sinks can nest: the console speaks again only when the
    // last one detaches.
    int quiet = 0;  // sinks attached with echo off
};

Registry& registry() {
    static Registry instance;
    return instance;
}

const char* levelTag(Level level) {
    switch (level) {
        case Level::debug:
            return "debug: ";
        case Level::info:
            // Info lines carry no tag, e.g. "[Listener] listening on :9444".
            return "";
        case Level::warning:
            return "warning: ";
        case Level::error:
            return "error: ";
    }
    return "";
}

void vwrite(Level level, const char* component, const char* format, va_list args) {
    char buffer[512];
    va_list again;
    // The first vsnprintf consumes `args`, so the second pass for a long line needs this fresh
    // copy.
    va_copy(again, args);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    // An encoding error drops the line: nothing reaches sinks or console.
    if (length < 0) {
        va_end(again);
        return;
    }
    // The terminator needs room too: a length of 511 fits in the 512-byte buffer, while 512 or
    // more takes the second pass.
    if (std::size_t(length) < sizeof buffer) {
        va_end(again);
        write(level, component, std::string_view(buffer, std::size_t(length)));
        return;
    }
    // The extra byte holds the NUL that vsnprintf writes; the resize below removes it again.
    std::string longer(std::size_t(length) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    va_end(again);
    longer.resize(std::size_t(length));
    write(level, component, longer);
}

}  // namespace

void write(Level level, std::string_view component, std::string_view message) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Sinks get the line before the quiet check, so a quiet sink still captures everything.
    for (auto* sink : r.sinks) sink->take(level, component, message);
    if (r.quiet > 0) return;
    std::string line;
    line.reserve(component.size() + message.size() + 16);
    // The whole line is built first and written with one call under the lock, so concurrent lines
    // never interleave.
    line.append("[").append(component).append("] ").append(levelTag(level)).append(message).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

#define SLATE_LOG_FUNCTION(name, level)                         \
    void name(const char* component, const char* format, ...) { \
        va_list args;                                           \
        va_start(args, format);                                 \
        vwrite(level, component, format, args);                 \
        va_end(args);                                           \
    }
SLATE_LOG_FUNCTION(debug, Level::debug)
SLATE_LOG_FUNCTION(info, Level::info)
SLATE_LOG_FUNCTION(warning, Level::warning)
SLATE_LOG_FUNCTION(error, Level::error)
#undef SLATE_LOG_FUNCTION

CaptureSink::CaptureSink(bool echo) : echo_(echo) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.push_back(this);
    if (!echo_) ++r.quiet;
}

CaptureSink::~CaptureSink() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.sinks, this);
    if (!echo_) --r.quiet;
}

// Called by write() with the registry's lock held.
void CaptureSink::take(Level level, std::string_view component, std::string_view message) {
    lines_.push_back({level, std::string(component), std::string(message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
    // Returns a copy so the caller reads it without holding the log's lock.
    std::lock_guard lock(registry().mutex);
    return lines_;
}

bool CaptureSink::contains(std::string_view text) const {
    std::lock_guard lock(registry().mutex);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
        // The level tag is not part of the matched text, so searching for "warning: " finds only
        // messages that contain those words.
        std::string whole = "[" + line.component + "] " + line.message;
        return whole.find(text) != std::string::npos;
    });
}

void CaptureSink::clear() {
    std::lock_guard lock(registry().mutex);
    lines_.clear();
}

}  // namespace slate::log
