#pragma once
// Helpers shared by the LAN pairing suites: an independent Python peer for
// proofs and codes, and small builders for records and JSON values.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "receiver/LANPairedHost.h"
#include "support/TempDir.h"

namespace slate::test {

inline constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// The expiry of the test codes, and a week, in milliseconds.
inline constexpr std::int64_t kCodeExpiry = 1'800'000'000'000;
inline constexpr std::int64_t kWeekMs = 604'800'000;

// Runs `script` with python3, handing it `input` on standard input, and
// returns what it printed. The test fails when python3 exits with an error.
inline std::string runPython(const std::string& script, const std::string& input) {
    TempDir dir;
    {
        std::ofstream(dir / "peer.py") << script;
        std::ofstream(dir / "input.json") << input;
    }
    const std::string command =
        "python3 '" + (dir / "peer.py").string() + "' < '" + (dir / "input.json").string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot start python3";
        return {};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return output;
}

inline nlohmann::json runPythonJSON(const std::string& script, const nlohmann::json& input) {
    std::string output = runPython(script, input.dump());
    auto parsed = nlohmann::json::parse(output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << output;
    return parsed;
}

inline crypto::SecretBytes keyOf(std::uint8_t fill) {
    return crypto::SecretBytes(Bytes(32, fill));
}

inline std::string nonceText() {
    return encoding::base64(crypto::randomBytes(32));
}

// A never-used pairing (an invitation) expiring at `expires`.
inline LANPairedHost invitationRecord(std::string id, std::int64_t expires, std::uint8_t keyFill = 7) {
    LANPairedHost host;
    host.id = std::move(id);
    host.name = "Studio Mac";
    host.os = "macos";
    host.key = keyOf(keyFill);
    host.token = "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11";
    host.invitationExpires = expires;
    return host;
}

// A used pairing whose last success was at `lastUse`.
inline LANPairedHost usedRecord(std::string id, std::int64_t lastUse, std::uint8_t keyFill = 7) {
    LANPairedHost host = invitationRecord(std::move(id), 0, keyFill);
    host.token.clear();
    host.lastSuccessfulUse = lastUse;
    return host;
}

}  // namespace slate::test
