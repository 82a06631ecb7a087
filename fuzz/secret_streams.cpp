// Opening records of the two secret streams. A relay stream opens records
// that the host's end seals from the input, some of them damaged, and raw
// records taken straight from the input; the sign-in stream opens raw
// records behind a header from the input. Genuine records open to their
// plaintext while the stream is in step, nothing damaged or raw ever opens,
// and a refused record leaves the stream as it was. Opened plaintext goes
// on to the sign-in payload reader, as a sign-in record's would.

#include "pairing/RelayInvitation.h"
#include "pairing/SecretStream.h"
#include "pairing/SecureLoginStream.h"
#include "platform/Encoding.h"
#include "streams/SecureLoginPayload.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

const RelayInvitation& invitation() {
    static const RelayInvitation value = [] {
        const std::string json = R"({"v":1,"host":"relay.example.com","port":9443,"key":")" +
                                 encoding::base64(Bytes(32, 9)) + "\"}";
        auto parsed = RelayInvitation::parse("LF1." + encoding::base64Url(viewOf(json)));
        if (!parsed) fuzz::violated("the fixed invitation does not parse");
        return *parsed;
    }();
    return value;
}

void readPlaintext(ByteView plaintext) {
    for (bool locked : {false, true}) {
        auto read = streams::classifySecureLoginPlaintext(plaintext, locked);
        if (const auto* image = std::get_if<streams::SecureLoginImagePayload>(&read)) {
            (void)streams::decodeSecureLoginImage(image->encoded);
        }
    }
}

void relayStream(fuzz::FuzzInput& input) {
    auto host = SecretStream::create(RelayRole::mac, invitation());
    auto receiver = SecretStream::create(RelayRole::ipad, invitation());
    SLATE_FUZZ_CHECK(host && receiver);
    SLATE_FUZZ_CHECK((*receiver)->acceptHeader((*host)->header()).has_value());
    bool inStep = true;  // every record the host sealed so far was opened
    while (!input.empty()) {
        const std::uint8_t kind = input.byte();
        const std::size_t length = (std::size_t(input.byte()) << 8) | input.byte();
        const ByteView bytes = input.take(length);
        if (kind & 1) {
            auto opened = (*receiver)->decrypt(bytes);
            SLATE_FUZZ_CHECK(!opened);
            continue;
        }
        auto sealed = (*host)->encrypt(bytes);
        SLATE_FUZZ_CHECK(sealed && sealed->size() == bytes.size() + DuplexSecretStream::overhead);
        const bool damage = kind & 2;
        if (damage) (*sealed)[(kind >> 2) % sealed->size()] ^= std::uint8_t(1 + (kind >> 4));
        auto opened = (*receiver)->decrypt(*sealed);
        if (damage) {
            SLATE_FUZZ_CHECK(!opened);
            inStep = false;
        } else if (inStep) {
            SLATE_FUZZ_CHECK(opened && std::ranges::equal(*opened, bytes));
        }
        if (opened) readPlaintext(*opened);
    }
}

void signInStream(fuzz::FuzzInput& input) {
    auto stream = SecureLoginStream::create(Bytes(32, 3));
    SLATE_FUZZ_CHECK(stream.has_value());
    const ByteView header =
        input.take(input.byte() % 2 ? DuplexSecretStream::headerLength : input.byte() % 40);
    const bool started = (*stream)->acceptHeader(header).has_value();
    SLATE_FUZZ_CHECK(started == (header.size() == DuplexSecretStream::headerLength));
    while (!input.empty()) {
        const std::size_t length = (std::size_t(input.byte()) << 8) | input.byte();
        SLATE_FUZZ_CHECK(!(*stream)->decrypt(input.take(length)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    if (input.byte() & 1) {
        signInStream(input);
    } else {
        relayStream(input);
    }
    return 0;
}
