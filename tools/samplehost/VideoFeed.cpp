#include "VideoFeed.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

namespace samplehost {
namespace {

struct NalSpan {
    std::size_t begin;  // first byte of the NAL unit's header
    std::size_t end;    // one past its last byte
};

// The NAL units of an Annex B stream, with either start code form: a unit
// runs from behind one 00 00 01 to the next, less the zero bytes in front of
// that code (the leading zero of a four-byte code, or trailing zeros).
std::vector<NalSpan> nalUnits(slate::ByteView data) {
    std::vector<NalSpan> units;
    std::optional<std::size_t> open;
    auto close = [&](std::size_t end) {
        if (!open) return;
        while (end > *open && data[end - 1] == 0) --end;
        if (end > *open) units.push_back({*open, end});
    };
    for (std::size_t i = 0; i + 3 <= data.size();) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            close(i);
            open = i + 3;
            i += 3;
        } else if (data[i + 2] > 1) {
            i += 3;  // no start code can begin at i, i + 1 or i + 2
        } else {
            ++i;
        }
    }
    close(data.size());
    return units;
}

}  // namespace

std::vector<AccessUnit> cutAccessUnits(slate::ByteView stream) {
    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    std::vector<AccessUnit> units;
    AccessUnit current;
    bool hasSlice = false;
    for (const NalSpan& nal : nalUnits(stream)) {
        const std::uint8_t header = stream[nal.begin];
        const int type = header & 0x1F;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is the first ue(v) of the slice header: 0 exactly
        // when its first bit is 1.
        const bool firstSlice = slice && nal.end > nal.begin + 1 && (stream[nal.begin + 1] & 0x80) != 0;
        const bool opensUnit = type == 6 || type == 7 || type == 8 || type == 9;
        if (hasSlice && ((opensUnit && !slice) || firstSlice)) {
            units.push_back(std::move(current));
            current = AccessUnit{};
            hasSlice = false;
        }
        // The host writes every NAL unit behind the four-byte code, which is
        // also the only form the receiver splits on.
        current.bytes.insert(current.bytes.end(), std::begin(kStartCode), std::end(kStartCode));
        current.bytes.insert(current.bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(nal.begin),
                             stream.begin() + static_cast<std::ptrdiff_t>(nal.end));
        if (type == 5) current.idr = true;
        hasSlice = hasSlice || slice;
    }
    if (!current.bytes.empty()) units.push_back(std::move(current));
    return units;
}

std::expected<VideoFeed, std::string> VideoFeed::open(const std::filesystem::path& file, double fps) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + file.string());
    const slate::Bytes stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto units = cutAccessUnits(stream);
    if (units.empty()) return std::unexpected(file.string() + " holds no H.264 access unit");
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    return VideoFeed(std::move(units), interval);
}

void VideoFeed::start(Clock::time_point now) {
    started_ = true;
    nextDue_ = now;
}

const AccessUnit& VideoFeed::take(Clock::time_point now) {
    const AccessUnit& unit = units_[next_];
    next_ = (next_ + 1) % units_.size();
    nextDue_ += interval_;
    if (nextDue_ < now) nextDue_ = now + interval_;
    return unit;
}

void VideoFeed::noteSent(std::size_t bytes, Clock::time_point at) {
    if (keepSendTimes_) sends_.push_back({bytes, at});
}

std::expected<void, std::string> VideoFeed::writeSendTimes(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::trunc);
    out << "sample,bytes,sent\n";
    char line[96];
    for (std::size_t i = 0; i < sends_.size(); ++i) {
        const double at = std::chrono::duration<double>(sends_[i].at.time_since_epoch()).count();
        std::snprintf(line, sizeof line, "%zu,%zu,%.9f\n", i + 1, sends_[i].bytes, at);
        out << line;
    }
    out.flush();
    if (!out) return std::unexpected("cannot write " + file.string());
    return {};
}

bool VideoFeed::skipToKeyframe() {
    for (std::size_t step = 0; step < units_.size(); ++step) {
        const std::size_t at = (next_ + step) % units_.size();
        if (units_[at].idr) {
            const bool moved = at != next_;
            next_ = at;
            return moved;
        }
    }
    return false;  // no IDR picture at all: keep going
}

}  // namespace samplehost
