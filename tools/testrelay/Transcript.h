#pragma once
// The relay's transcript: one JSON object per line, flushed as written, so
// a test can read what the relay saw while it still runs.

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

namespace testrelay {

class Transcript {
public:
    explicit Transcript(const std::optional<std::filesystem::path>& file) {
        if (file) out_.emplace(*file, std::ios::app);
    }
    bool ok() const { return !out_ || out_->good(); }
    // Adds "event" to `fields` and writes the line.
    void write(const char* event, nlohmann::json fields = nlohmann::json::object()) {
        if (!out_) return;
        fields["event"] = event;
        *out_ << fields.dump() << '\n';
        out_->flush();
    }

private:
    std::optional<std::ofstream> out_;
};

}  // namespace testrelay
