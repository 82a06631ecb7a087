#pragma once
// The error value every network object reports: where the code comes from
// (the operating system's errno or the name resolver's EAI_* code) and a text
// that can be shown to the user as is.

#include <string>
#include <system_error>

namespace slate::net {

struct NetError {
    enum class Domain { posix, dns };

    Domain domain = Domain::posix;
    int code = 0;
    std::string description;

    static NetError posix(int errnoValue);
    // Converts an error from the socket layer; resolver failures keep their
    // resolver code, everything else is taken as an errno value.
    static NetError from(const std::error_code& error);
    static NetError cancelled() { return posix(ECANCELED); }

    // "posix" or "dns".
    const char* domainName() const;
    bool isCancelled() const { return domain == Domain::posix && code == ECANCELED; }

    friend bool operator==(const NetError& a, const NetError& b) {
        return a.domain == b.domain && a.code == b.code;
    }
};

}  // namespace slate::net
