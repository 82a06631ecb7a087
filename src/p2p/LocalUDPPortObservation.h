#pragma once
// The UDP port of this side's own IPv4 host candidates, so that a later
// direct attempt may bind the same port again. Two different ports make the
// observation ambiguous, and then no port is offered.

#include <cstdint>
#include <optional>
#include <string_view>

namespace slate {

struct LocalUDPPortObservation {
    std::optional<std::uint16_t> port;
    bool ambiguous = false;

    void observe(std::string_view candidate);
    // The port to reuse: present and unambiguous.
    std::optional<std::uint16_t> reusablePort() const { return ambiguous ? std::nullopt : port; }
};

}  // namespace slate
