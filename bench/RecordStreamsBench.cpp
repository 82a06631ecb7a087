// The relay record stream (our SecretStream: size checks, one exactly sized
// output buffer per record) against bare libsodium secret-stream calls on
// reused buffers, sealing and opening the same records. Prints our
// throughput as a share of libsodium's for each record size.
//
// Also times the upgrade record parser on whole and on byte-by-byte input,
// for reference (no counterpart to compare with).

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "pairing/RelayInvitation.h"
#include "pairing/SecretStream.h"
#include "platform/Encoding.h"
#include "relay/RelayUpgradeWire.h"

namespace slate {
namespace {

// Record sizes in bytes; main registers both stream benchmarks once per size and looks up each
// ratio by the same value, so a size added here is measured and reported with no other change.
const std::int64_t kSizes[] = {64, 1024, 16384, 65536};

// Builds an invitation from a fixed JSON body with a 32-byte key of repeated 0x42, wrapped in
// base64url after the prefix. The parse result is dereferenced directly, so both stream ends get
// the same invitation.
RelayInvitation benchInvitation() {
    std::string json = R"({"v":1,"host":"relay.example.com","port":9443,"key":")" +
                       encoding::base64(Bytes(32, 0x42)) + "\"}";
    return *RelayInvitation::parse("LF1." + encoding::base64Url(viewOf(json)));
}

void ourStream(benchmark::State& state) {
    const auto size = std::size_t(state.range(0));
    auto invitation = benchInvitation();
    // Both ends come from one invitation, one per role, so they share key material and the
    // receiver can open what the sender seals.
    auto sender = std::move(*SecretStream::create(RelayRole::ipad, invitation));
    auto receiver = std::move(*SecretStream::create(RelayRole::mac, invitation));
    // SkipWithError before the timed loop makes that loop run no iterations, so a refused header
    // reports an error rather than timing decrypt failures.
    if (!receiver->acceptHeader(sender->header())) state.SkipWithError("header refused");
    Bytes plaintext(size, 0x5a);
    for (auto _ : state) {
        // Each call produces a fresh, exactly sized record. That allocation is part of what is
        // compared with the reused buffers of bareLibsodium.
        auto record = sender->encrypt(plaintext);
        auto opened = receiver->decrypt(*record);
        if (!opened) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(opened->data());
    }
    // Counts plaintext bytes once per seal+open pair, e.g. 1000 iterations at 1024 B give
    // 1,024,000 bytes. The reported rate is therefore per round trip, not per direction.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void bareLibsodium(benchmark::State& state) {
    const auto size = std::size_t(state.range(0));
    unsigned char key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
    unsigned char header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    // A random key is enough here because push and pull share it in this process.
    crypto_secretstream_xchacha20poly1305_keygen(key);
    crypto_secretstream_xchacha20poly1305_state push, pull;
    // init_push writes the header that init_pull then reads, so the two states start in step.
    crypto_secretstream_xchacha20poly1305_init_push(&push, header, key);
    crypto_secretstream_xchacha20poly1305_init_pull(&pull, header, key);
    Bytes plaintext(size, 0x5a);
    // Sized for one record: plaintext plus the ABYTES overhead. It is reused on every iteration.
    Bytes record(size + crypto_secretstream_xchacha20poly1305_ABYTES);
    Bytes opened(size);
    for (auto _ : state) {
        unsigned long long written = 0;
        unsigned char tag = 0;
        // TAG_MESSAGE leaves the stream open, so the next iteration can push again on the same
        // state. push and pull advance together, one message each per iteration.
        crypto_secretstream_xchacha20poly1305_push(&push, record.data(), &written, plaintext.data(), size,
                                                   nullptr, 0,
                                                   crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
        // The pull must consume exactly the `written` bytes of this push; a nonzero return stops
        // the run as an error.
        if (crypto_secretstream_xchacha20poly1305_pull(&pull, opened.data(), nullptr, &tag, record.data(),
                                                       written, nullptr, 0) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void upgradeParser(benchmark::State& state, bool byteByByte) {
    using namespace RelayUpgradeWire;
    const auto size = std::size_t(state.range(0));
    Bytes wire;
    Bytes payload(size, 0x5a);
    // Sixteen data records with counters 0 to 15 are encoded into one buffer before timing; the
    // encoder's result is discarded.
    for (std::uint64_t i = 0; i < 16; ++i) (void)appendEncoded(wire, Kind::data, i, payload);
    for (auto _ : state) {
        // A new parser each iteration, so no partial record carries over between iterations.
        Parser parser;
        std::size_t records = 0;
        if (byteByByte) {
            // One append per byte: most calls complete no record, and the record counts are summed
            // over all calls.
            for (std::uint8_t byte : wire) records += parser.append(ByteView(&byte, 1))->size();
        } else {
            records = parser.append(wire)->size();
        }
        benchmark::DoNotOptimize(records);
    }
    // Counts the encoded wire bytes, framing included, not only payload.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(wire.size()));
}

// Keeps each run's throughput so main can print the ratios at the end. With
// --benchmark_repetitions the median is used.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour codes only when standard output is a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // Console output is unchanged; each run's bytes_per_second counter is also stored under its
    // full name, aggregate rows included. A later run with the same name overwrites the earlier
    // value.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) throughput[run.benchmark_name()] = it->second.value;
        }
    }
    // Looks up name + "_median" first, then the plain name, and returns 0 when neither ran, which
    // main treats as missing.
    double of(const std::string& name) const {
        auto median = throughput.find(name + "_median");
        if (median != throughput.end()) return median->second;
        auto single = throughput.find(name);
        return single == throughput.end() ? 0.0 : single->second;
    }

    std::map<std::string, double> throughput;
};

}  // namespace
}  // namespace slate

int main(int argc, char** argv) {
    using namespace slate;
    // libsodium must be initialised before keygen and the stream calls are used.
    if (sodium_init() < 0) return 1;
    for (auto size : kSizes) {
        // Arg appends "/size" to the name, giving e.g. "stream/libsodium/1024", the form looked up
        // below.
        benchmark::RegisterBenchmark("stream/libsodium", bareLibsodium)->Arg(size);
        benchmark::RegisterBenchmark("stream/ours", ourStream)->Arg(size);
    }
    benchmark::RegisterBenchmark("upgrade-parser/whole-chunk", upgradeParser, false)->Arg(16384)->Arg(64);
    benchmark::RegisterBenchmark("upgrade-parser/byte-by-byte", upgradeParser, true)->Arg(16384)->Arg(64);

    // Runs after registration so that flags such as --benchmark_filter apply to the benchmarks
    // registered above.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::ostringstream ratios;
    for (auto size : kSizes) {
        double ours = reporter.of("stream/ours/" + std::to_string(size));
        double reference = reporter.of("stream/libsodium/" + std::to_string(size));
        // Skips sizes left out by a filter or with no throughput on either side, so there is never
        // a division by zero.
        if (ours <= 0 || reference <= 0) continue;
        // Example: ours 900e6 and libsodium 1000e6 B/s print "0.900 (ours 900 MB/s, libsodium 1000
        // MB/s)".
        ratios << "  " << std::setw(6) << size << " B: " << std::fixed << std::setprecision(3)
               << ours / reference << " (ours " << std::setprecision(0) << ours / 1e6 << " MB/s, libsodium "
               << reference / 1e6 << " MB/s)\n";
    }
    // The summary header is printed only when at least one size had both results.
    if (!ratios.str().empty()) {
        std::cout << "\nSecretStream seal+open throughput as a share of bare libsodium push+pull:\n"
                  << ratios.str() << std::flush;
    }
    benchmark::Shutdown();
    return 0;
}
