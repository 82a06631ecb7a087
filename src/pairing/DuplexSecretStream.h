#pragma once
// The part shared by the relay record stream and the Windows sign-in record
// stream: two independent directions of libsodium's XChaCha20-Poly1305
// secret stream, each under its own key derived from the channel's secret.
// The push direction works from construction on; the pull direction starts
// when the far end's header is accepted, exactly once.
//
// Every record is one secret-stream message with the message tag and no
// additional data. The streams never rekey and never send the final tag.
//
// Not thread-safe: sealing and opening advance the states, so a stream is
// confined to one serial queue and records are sealed in sending order and
// opened in arrival order. Streams are not movable: a moved-from state would
// be a zeroed key, so owners hold them by std::unique_ptr.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/RelayError.h"
#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate {

class DuplexSecretStream {
public:
    static constexpr std::size_t keyLength = crypto_secretstream_xchacha20poly1305_KEYBYTES;
    static constexpr std::size_t headerLength = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
    static constexpr std::size_t overhead = crypto_secretstream_xchacha20poly1305_ABYTES;
    static constexpr std::size_t maxPlaintextLength = 65536;
    static constexpr std::size_t minRecordLength = overhead;
    static constexpr std::size_t maxRecordLength = maxPlaintextLength + overhead;
    static_assert(keyLength == 32 && headerLength == 24 && overhead == 17);

    using Header = std::array<std::uint8_t, headerLength>;

    DuplexSecretStream(const DuplexSecretStream&) = delete;
    DuplexSecretStream& operator=(const DuplexSecretStream&) = delete;

    // This end's push header; the far end needs it before any record.
    const Header& header() const { return header_; }
    // True once the far end's header has been accepted.
    bool initialized() const { return initialized_; }

    // Starts the pull direction with the far end's 24-byte header. A second
    // header, or one of another length, is `invalidFrame` and changes nothing.
    Status<RelayError> acceptHeader(ByteView header);

    // Seals one record of 0 to 65,536 plaintext bytes into plaintext + 17
    // bytes; longer plaintexts are `invalidFrame`.
    Result<Bytes, RelayError> encrypt(ByteView plaintext);
    // The same record appended to `out` (which is left as it was on failure),
    // for senders that gather several records into one write.
    Status<RelayError> encryptAppend(ByteView plaintext, Bytes& out);

protected:
    DuplexSecretStream() = default;
    ~DuplexSecretStream();

    // Derives the two direction keys, keyed BLAKE2b of label || word under
    // `secret` (32 bytes), keeps the pull key and starts the push direction.
    Status<RelayError> start(ByteView secret, std::string_view label, std::string_view pushWord,
                             std::string_view pullWord);

    enum class OpenFailure {
        frame,       // before the header, or a record length outside 17..65,553
        validation,  // authentication failed (tampered, replayed, reordered or foreign)
        tag,         // opened, but with a tag other than the message tag
    };
    struct OpenError {
        OpenFailure failure;
        unsigned char tag = 0;
    };
    // Opens one record on the pull direction. A record that fails leaves the
    // pull state as it was.
    Result<Bytes, OpenError> open(ByteView record);

private:
    crypto_secretstream_xchacha20poly1305_state push_{};
    crypto_secretstream_xchacha20poly1305_state pull_{};
    std::array<std::uint8_t, keyLength> incoming_{};
    bool initialized_ = false;
    Header header_{};
};

}  // namespace slate
