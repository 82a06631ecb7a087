#pragma once
// Console log lines with a short component prefix:
//
//   log::info("Listener", "listening on :%d", port);
//   log::stream(log::Level::warning, "Relay") << "closed: " << reason;
//
// Lines go to standard error whole, one writer at a time. Tests attach a
// CaptureSink to see every line, to assert that a line appeared or that a
// secret never did. Callers must never pass secrets (keys, tokens, item
// contents) to these functions.

#include <cstdarg>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace slate::log {

enum class Level { debug, info, warning, error };

// Writes one line. The component is a short name of the writing part.
void write(Level level, std::string_view component, std::string_view message);

void debug(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void info(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warning(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void error(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Collects a line with operator<< and writes it when it goes out of scope.
class LineStream {
public:
    LineStream(Level level, std::string_view component) : level_(level), component_(component) {}
    ~LineStream() { write(level_, component_, out_.str()); }
    LineStream(const LineStream&) = delete;
    LineStream& operator=(const LineStream&) = delete;

    template <class T>
    LineStream& operator<<(const T& value) {
        out_ << value;
        return *this;
    }

private:
    Level level_;
    std::string component_;
    std::ostringstream out_;
};

inline LineStream stream(Level level, std::string_view component) {
    return LineStream(level, component);
}

// While alive, receives every line written anywhere in the process. With
// `echo` false the console stays quiet while it is attached.
class CaptureSink {
public:
    struct Line {
        Level level;
        std::string component;
        std::string message;
    };

    explicit CaptureSink(bool echo = true);
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Line> lines() const;
    // True when some line's "[component] message" text contains `text`.
    bool contains(std::string_view text) const;
    void clear();

private:
    friend void write(Level, std::string_view, std::string_view);
    void take(Level level, std::string_view component, std::string_view message);

    bool echo_;
    // Guarded by the log's own lock, which write() holds while it hands a
    // line to the sinks: logging under a caller's lock then takes no
    // second lock after it.
    std::vector<Line> lines_;
};

}  // namespace slate::log
