/*
 * Turns a Report into one JSON object and writes it to disk through a temporary file that is then
 * renamed over the target, so the target is only replaced once the whole text has been written.
 */
#include "Report.h"

#include <fstream>

namespace samplehost {

nlohmann::json Report::toJSON() const {
    // The same control array goes out under two keys, "controlMessages" and "control"; the
    // counters and lists are always present, even at zero or empty.
    nlohmann::json json = {
        {"handshake", handshake},
        {"host", host},
        {"hello", hello},
        {"hellosReceived", hellosReceived},
        {"framesSent", framesSent},
        {"videoFramesSent", videoFramesSent},
        {"tonePacketsSent", tonePacketsSent},
        {"keyframeSkips", keyframeSkips},
        {"controlReceived", controlReceived},
        {"control", control},
        {"controlMessages", control},
        {"pingsSent", pingsSent},
        {"pongsReceived", pongsReceived},
        {"pingsAnswered", pingsAnswered},
        {"payloadsReceived", payloadsReceived},
        {"binaryReceived", binaryReceived},
    };
    // These four appear only when set, while the sign-in and remote pairing fields below are
    // always written, even when empty or null.
    if (!receiver.empty()) json["receiver"] = receiver;
    if (!token.empty()) json["token"] = token;
    if (!linkEnd.empty()) json["linkEnd"] = linkEnd;
    if (!script.is_null()) json["script"] = script;
    json["secureLogin"] = secureLogin;
    json["secureLoginReceived"] = secureLoginReceived;
    json["remotePairing"] = remotePairing;
    return json;
}

std::expected<void, std::string> writeReport(const std::filesystem::path& path, const Report& report) {
    // The temporary sits beside the target, so "report.json" is written as "report.json.tmp" in
    // the same folder.
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // The replace handler keeps dump from throwing on strings that are not valid UTF-8.
        out << report.toJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!out) return std::unexpected("cannot write report " + temporary.string());
    }
    std::error_code error;
    // The inner scope has already closed the file; if the rename fails, the ".tmp" file stays
    // behind.
    std::filesystem::rename(temporary, path, error);
    if (error) return std::unexpected("cannot write report " + path.string() + ": " + error.message());
    return {};
}

}  // namespace samplehost
