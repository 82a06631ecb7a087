// The receiver's access-unit path against FFmpeg's H.264 parser on the same
// stream (a 1280x720 test pattern from scripts/make-fixtures).
//
// Throughput: our split + NAL sort + length-prefixed sample build against
// av_parser_parse2 cutting the same bytes into access units.
//
// Latency: from the last byte of an access unit to its decoded picture. The
// host frames each access unit, so ours starts the moment its last byte is
// in. A parser fed the bytes as they arrive cannot know an access unit has
// ended until the next one begins, so its picture also waits for the next
// access unit's first bytes. Arrival is modelled, not slept: access unit i
// leaves the host at i/30 s and crosses a 100 Mbit/s link in 1400-byte
// segments; decode and parse times are measured. Each benchmark's time is
// the mean latency per access unit (first and last access unit excluded: the
// decoder opens on the first, and only a flush releases the parser's last).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "CollectingReporter.h"
#include "platform/video/DisplayLayer.h"
#include "platform/video/FfmpegPtr.h"
#include "streams/H264AnnexB.h"
#include "streams/H264ParameterSets.h"
#include "streams/H264SampleBuilder.h"

namespace {

using slate::Bytes;
using slate::ByteView;
using Clock = std::chrono::steady_clock;

constexpr double kFrameInterval = 1.0 / 30;
constexpr double kLinkBitsPerSecond = 100e6;
constexpr std::size_t kSegment = 1400;

struct Stream {
    std::vector<Bytes> accessUnits;  // each with FFmpeg's input padding after it
    std::vector<std::size_t> sizes;
    std::size_t totalBytes = 0;
};

const Stream& stream() {
    static const Stream loaded = [] {
        Stream s;
        const std::filesystem::path dir = std::filesystem::path(SLATE_BINARY_DIR) / "fixtures" / "h264";
        const std::string command =
            std::string("\"") + SLATE_SOURCE_DIR + "/scripts/make-fixtures\" \"" + dir.string() + "\"";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "scripts/make-fixtures failed\n");
            std::exit(1);
        }
        std::ifstream file(dir / "h264-1280x720.h264", std::ios::binary);
        const Bytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::ifstream index(dir / "h264-1280x720.au");
        std::size_t offset = 0;
        for (std::size_t size; index >> size && offset + size <= all.size(); offset += size) {
            Bytes au(all.begin() + long(offset), all.begin() + long(offset + size));
            au.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            s.accessUnits.push_back(std::move(au));
            s.sizes.push_back(size);
            s.totalBytes += size;
        }
        return s;
    }();
    return loaded;
}

ByteView payload(std::size_t i) {
    return ByteView(stream().accessUnits[i]).first(stream().sizes[i]);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- throughput ----------------------------------------------------------

void BM_OurAccessUnitPath(benchmark::State& state) {
    const Stream& s = stream();
    slate::streams::H264ParameterSets sets;
    std::vector<ByteView> units;
    std::vector<ByteView> frameUnits;
    std::size_t samples = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.accessUnits.size(); ++i) {
            slate::streams::splitAnnexB(payload(i), units);
            frameUnits.clear();
            sets.sort(units, frameUnits);
            if (sets.needsFormatDescription()) (void)sets.buildFormatDescription();
            if (frameUnits.empty()) continue;
            const auto size = slate::streams::avccSampleSize(frameUnits);
            auto sample = slate::SampleBuffer::createReady(slate::streams::buildAvccSample(frameUnits, *size),
                                                           sets.formatDescription(), *size);
            benchmark::DoNotOptimize(sample);
            ++samples;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.totalBytes));
    state.counters["access_units"] = double(samples) / double(state.iterations());
}
BENCHMARK(BM_OurAccessUnitPath)->Unit(benchmark::kMillisecond);

void BM_FfmpegParser(benchmark::State& state) {
    const Stream& s = stream();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    slate::AVCodecContextPtr context(avcodec_alloc_context3(codec));
    std::size_t packets = 0;
    for (auto _ : state) {
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        for (std::size_t i = 0; i <= s.accessUnits.size(); ++i) {
            const bool flush = i == s.accessUnits.size();
            const std::uint8_t* data = flush ? nullptr : s.accessUnits[i].data();
            int left = flush ? 0 : int(s.sizes[i]);
            do {
                std::uint8_t* out = nullptr;
                int outSize = 0;
                const int used = av_parser_parse2(parser, context.get(), &out, &outSize, data, left,
                                                  AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                if (outSize > 0) ++packets;
                benchmark::DoNotOptimize(out);
                data += used;
                left -= used;
            } while (left > 0);
        }
        av_parser_close(parser);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.totalBytes));
    state.counters["access_units"] = double(packets) / double(state.iterations());
}
BENCHMARK(BM_FfmpegParser)->Unit(benchmark::kMillisecond);

// ---- latency -------------------------------------------------------------

// When byte `end` (exclusive) of access unit i has arrived, in stream time.
double arrival(std::size_t i, std::size_t end) {
    const std::size_t segments = (end + kSegment - 1) / kSegment;
    const std::size_t bytes = std::min(segments * kSegment, stream().sizes[i]);
    return double(i) * kFrameInterval + double(bytes) * 8 / kLinkBitsPerSecond;
}

struct Latency {
    double total = 0;
    double waiting = 0;
    int count = 0;
    void add(std::size_t i, double wait, double work) {
        if (i == 0 || i + 1 >= stream().accessUnits.size()) return;
        total += wait + work;
        waiting += wait;
        ++count;
    }
};

class CountingSink final : public slate::FrameSink {
public:
    void deliver(slate::VideoFrame) override { ++frames; }
    std::size_t frames = 0;
};

void BM_LatencyOurs(benchmark::State& state) {
    const Stream& s = stream();
    Latency all;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        slate::DisplayLayer layer(sink);
        slate::streams::H264ParameterSets sets;
        std::vector<ByteView> units;
        std::vector<ByteView> frameUnits;
        Latency run;
        for (std::size_t i = 0; i < s.accessUnits.size(); ++i) {
            // The frame cutter hands the access unit over with its last byte.
            const auto start = Clock::now();
            const std::size_t before = sink->frames;
            slate::streams::splitAnnexB(payload(i), units);
            frameUnits.clear();
            sets.sort(units, frameUnits);
            if (sets.needsFormatDescription()) {
                layer.flush();
                (void)sets.buildFormatDescription();
            }
            const auto size = slate::streams::avccSampleSize(frameUnits);
            auto sample = slate::SampleBuffer::createReady(slate::streams::buildAvccSample(frameUnits, *size),
                                                           sets.formatDescription(), *size);
            layer.enqueue(*sample);
            if (sink->frames == before) state.SkipWithError("no picture from its own access unit");
            run.add(i, 0, seconds(Clock::now() - start));
        }
        state.SetIterationTime(run.total / run.count);
        all.total += run.total;
        all.waiting += run.waiting;
        all.count += run.count;
    }
    state.counters["wait_ms"] = 1000 * all.waiting / all.count;
}
BENCHMARK(BM_LatencyOurs)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LatencyFfmpegParser(benchmark::State& state) {
    const Stream& s = stream();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    Latency all;
    for (auto _ : state) {
        slate::AVCodecContextPtr parseContext(avcodec_alloc_context3(codec));
        slate::AVCodecContextPtr decoder(avcodec_alloc_context3(codec));
        decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
        decoder->thread_type = FF_THREAD_SLICE;
        decoder->thread_count = 0;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
            state.SkipWithError("decoder");
            return;
        }
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        slate::AVPacketPtr packet(av_packet_alloc());
        slate::AVFramePtr frame(av_frame_alloc());
        std::size_t emitted = 0;  // access units the parser has released
        Latency run;

        // Feeds one segment; returns when it released an access unit and
        // that access unit's picture was decoded.
        auto feed = [&](const std::uint8_t* data, int size, double arrivedAt) {
            const auto start = Clock::now();
            bool released = false;
            do {
                std::uint8_t* out = nullptr;
                int outSize = 0;
                const int used = av_parser_parse2(parser, parseContext.get(), &out, &outSize, data, size,
                                                  AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                data += used;
                size -= used;
                if (outSize <= 0) continue;
                packet->data = out;
                packet->size = outSize;
                avcodec_send_packet(decoder.get(), packet.get());
                while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) av_frame_unref(frame.get());
                released = true;
                const std::size_t unit = emitted++;
                const double lastByte = arrival(unit, s.sizes[unit]);
                run.add(unit, arrivedAt - lastByte, seconds(Clock::now() - start));
            } while (size > 0);
            return released;
        };
        for (std::size_t i = 0; i < s.accessUnits.size(); ++i) {
            for (std::size_t offset = 0; offset < s.sizes[i]; offset += kSegment) {
                const std::size_t end = std::min(offset + kSegment, s.sizes[i]);
                feed(s.accessUnits[i].data() + offset, int(end - offset), arrival(i, end));
            }
        }
        feed(nullptr, 0, double(s.accessUnits.size()) * kFrameInterval);
        av_parser_close(parser);
        state.SetIterationTime(run.total / run.count);
        all.total += run.total;
        all.waiting += run.waiting;
        all.count += run.count;
    }
    state.counters["wait_ms"] = 1000 * all.waiting / all.count;
}
BENCHMARK(BM_LatencyFfmpegParser)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    stream();  // make the fixture before anything is timed
    slate::bench::CollectingReporter reporter(slate::bench::CollectingReporter::Clock::real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& t = reporter.seconds;
    auto have = [&](const char* a, const char* b) { return t.count(a) && t.count(b); };
    if (have("BM_OurAccessUnitPath", "BM_FfmpegParser")) {
        std::printf(
            "\naccess-unit throughput: ours %.2f ms, FFmpeg parser %.2f ms per stream: ours is %.2fx the "
            "parser's speed (target: at least 1x)\n",
            1000 * t["BM_OurAccessUnitPath"], 1000 * t["BM_FfmpegParser"],
            t["BM_FfmpegParser"] / t["BM_OurAccessUnitPath"]);
    }
    const char* ours = "BM_LatencyOurs/manual_time";
    const char* theirs = "BM_LatencyFfmpegParser/manual_time";
    if (have(ours, theirs)) {
        const double saved = t[theirs] - t[ours];
        // Mean time an access unit spends on the link (the same access units
        // the latencies are averaged over).
        double transfer = 0;
        const std::size_t n = stream().accessUnits.size();
        for (std::size_t i = 1; i + 1 < n; ++i)
            transfer += arrival(i, stream().sizes[i]) - double(i) * kFrameInterval;
        transfer /= double(n - 2);
        std::printf(
            "last byte to picture: ours %.2f ms, through the parser %.2f ms: %.2f ms less, %.2f frame "
            "intervals (target: at least 1); the parser waits for the next access unit, one frame "
            "interval after this one started, less its %.2f ms on the link\n",
            1000 * t[ours], 1000 * t[theirs], 1000 * saved, saved / kFrameInterval, 1000 * transfer);
    }
    return 0;
}
