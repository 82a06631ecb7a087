#include "VideoFeed.h"

#include <fstream>
#include <iterator>

namespace samplehost {
namespace {

bool startCodeAt(slate::ByteView data, std::size_t i) {
    return i + 4 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1;
}

}  // namespace

std::vector<AccessUnit> cutAccessUnits(slate::ByteView stream) {
    // Offsets of every four-byte start code.
    std::vector<std::size_t> codes;
    for (std::size_t i = 0; i + 4 <= stream.size();) {
        if (startCodeAt(stream, i)) {
            codes.push_back(i);
            i += 4;
        } else {
            ++i;
        }
    }
    std::vector<AccessUnit> units;
    AccessUnit current;
    bool hasSlice = false;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const std::size_t begin = codes[k];
        const std::size_t end = k + 1 < codes.size() ? codes[k + 1] : stream.size();
        if (end <= begin + 4) continue;  // an empty NAL unit
        const std::uint8_t header = stream[begin + 4];
        const int type = header & 0x1F;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is the first ue(v) of the slice header: 0 exactly
        // when its first bit is 1.
        const bool firstSlice = slice && end > begin + 5 && (stream[begin + 5] & 0x80) != 0;
        const bool opensUnit = type == 6 || type == 7 || type == 8 || type == 9;
        if (hasSlice && ((opensUnit && !slice) || firstSlice)) {
            units.push_back(std::move(current));
            current = AccessUnit{};
            hasSlice = false;
        }
        current.bytes.insert(current.bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
                             stream.begin() + static_cast<std::ptrdiff_t>(end));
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
