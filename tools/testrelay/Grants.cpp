/*
 * Scans the grant file afresh on each call and reports whether any line is a JSON object with the
 * same room, billing_connection and grant; other lines are skipped.
 */
#include "Grants.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace testrelay {

bool Grants::issued(const std::string& room, const std::string& billingConnection, const std::string& grant) const {
    // A missing or unreadable file leaves the stream failed, so no line is read and the grant
    // counts as not issued.
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_object()) continue;
        if (entry.value("room", "") == room && entry.value("billing_connection", "") == billingConnection &&
            entry.value("grant", "") == grant) {
            return true;
        }
    }
    return false;
}

}  // namespace testrelay
