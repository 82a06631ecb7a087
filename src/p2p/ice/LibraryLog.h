#pragma once
// The stack's logger: one process-wide sink, installed through the C
// interface's logger call, that every connection and agent writes to. Lines
// of the ICE agent carry the prefix "juice: " so that readers of the log can
// tell them apart. No caller may pass passwords, SDP or key material.

#include <cstdarg>

#include "p2p/ice/rtc.h"

namespace slate::ice {

// Same numbering as the C interface's log levels.
enum class LogLevel : int { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

// The C interface's callback, called with exactly its own type.
using LogSink = rtcLogCallbackFunc;

void setLogSink(LogLevel level, LogSink sink);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The agent's lines: the same, with the prefix "juice: ".
void agentLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace slate::ice
