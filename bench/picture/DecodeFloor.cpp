// The floor for the picture path: bare libavcodec decoding an Annex B file,
// nothing else. The file is cut into access units by libavcodec's own
// parser before the clock starts; then every unit is decoded in turn, as
// fast as the decoder goes, and the CPU time (all threads) and wall time
// per picture are printed, with how many units the decoder held back before
// its first picture (each frame thread holds one).
//
// "paced" decodes with slice threads too, but hands the decoder one unit
// every 1/60 s, as a live stream does, instead of back to back: the threads
// then sleep between pictures and wake to caches other work has used.
//
//   picture_decode_floor FILE [slice|frame|single|paced] [THREADS]
//
// Prints one JSON object on standard output.

#include <sys/resource.h>

#include <thread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int fail(const char* what) {
    std::fprintf(stderr, "picture_decode_floor: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: picture_decode_floor FILE [slice|frame|single] [THREADS]");
    const std::string mode = argc > 2 ? argv[2] : "slice";
    const int threads = argc > 3 ? std::atoi(argv[3]) : 0;

    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    if (file.empty()) return fail("cannot read the file");

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return fail("no H.264 decoder");

    // Cut into access units first, outside the measurement.
    std::vector<std::vector<std::uint8_t>> units;
    {
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext* parsing = avcodec_alloc_context3(codec);
        if (!parser || !parsing) return fail("no parser");
        std::vector<std::uint8_t> padded(file);
        padded.resize(file.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const std::uint8_t* data = padded.data();
        int left = int(file.size());
        for (;;) {
            std::uint8_t* out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(parser, parsing, &out, &outSize, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            if (used < 0) return fail("parse error");
            data += used;
            left -= used;
            if (outSize > 0) units.emplace_back(out, out + outSize);
            if (left == 0 && used == 0 && outSize == 0) break;
            if (left == 0 && outSize == 0) {
                // Flush the parser's last unit.
                const int last = av_parser_parse2(parser, parsing, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE,
                                                  AV_NOPTS_VALUE, 0);
                if (last >= 0 && outSize > 0) units.emplace_back(out, out + outSize);
                break;
            }
        }
        av_parser_close(parser);
        avcodec_free_context(&parsing);
    }
    if (units.empty()) return fail("no access unit");

    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return fail("out of memory");
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (mode == "frame") {
        context->thread_type = FF_THREAD_FRAME;
        context->flags &= ~AV_CODEC_FLAG_LOW_DELAY;  // frame threads need reordering room
    } else {
        context->thread_type = FF_THREAD_SLICE;
    }
    context->thread_count = mode == "single" ? 1 : threads;
    if (avcodec_open2(context, codec, nullptr) < 0) return fail("the decoder did not open");

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!packet || !frame) return fail("out of memory");

    long pictures = 0;
    long heldBack = -1;  // units sent before the first picture came out
    long sent = 0;
    const auto interval = std::chrono::microseconds(1000000 / 60);
    const double cpuStart = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            if (heldBack < 0) heldBack = sent - 1;
            ++pictures;
            av_frame_unref(frame);
        }
    };
    for (const auto& unit : units) {
        if (mode == "paced") std::this_thread::sleep_until(wallStart + sent * interval);
        if (av_new_packet(packet, int(unit.size())) < 0) return fail("out of memory");
        std::copy(unit.begin(), unit.end(), packet->data);
        if (avcodec_send_packet(context, packet) == AVERROR(EAGAIN)) {
            drain();
            avcodec_send_packet(context, packet);
        }
        av_packet_unref(packet);
        ++sent;
        drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = cpuSeconds() - cpuStart;

    std::printf(
        "{\"mode\":\"%s\",\"threads\":%d,\"units\":%zu,\"pictures\":%ld,\"cpu_ms_per_picture\":%.4f,"
        "\"wall_ms_per_picture\":%.4f,\"held_back\":%ld}\n",
        mode.c_str(), context->thread_count, units.size(), pictures,
        pictures ? cpu * 1000 / double(pictures) : 0.0, pictures ? wall * 1000 / double(pictures) : 0.0,
        heldBack);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pictures > 0 ? 0 : 1;
}
