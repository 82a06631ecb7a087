#pragma once
// Wake messages as a host would send them, with one field changed per case.

#include <string>

#include <nlohmann/json.hpp>

namespace slate::test {

inline nlohmann::json wakeMessage(const std::string& address = "192.168.77.2",
                                  const std::string& broadcast = "192.168.77.255") {
    return {{"type", "hostWake"},
            {"version", 1},
            {"hostId", "5A0E6B2C-1D3F-4E5A-8B7C-9D0E1F2A3B4C"},
            {"name", "Study PC"},
            {"os", "windows"},
            {"mode", "network"},
            {"enabled", true},
            {"reason", "ready"},
            {"targets", {{{"mac", "52:54:00:12:34:56"}, {"address", address}, {"broadcast", broadcast}}}}};
}

}  // namespace slate::test
