#pragma once
// The relay's check of a billing connection's grant: the test account
// service appends every grant it issues to a file (one JSON object per line
// with "room", "billing_connection" and "grant"); a grant is good when a
// line names the same three values.

#include <filesystem>
#include <string>

namespace testrelay {

class Grants {
public:
    explicit Grants(std::filesystem::path file) : file_(std::move(file)) {}

    // Reads the file afresh, so grants issued after the relay started count.
    bool issued(const std::string& room, const std::string& billingConnection, const std::string& grant) const;

private:
    std::filesystem::path file_;
};

}  // namespace testrelay
