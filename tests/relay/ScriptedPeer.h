#pragma once
// A scripted far end of a relay room for edge cases that a well-behaved
// client never produces: it says hello, waits for the ready line, and then
// writes exactly the bytes a test gives it (its own stream header, records
// with any length prefix, records sealed with any text) and reads raw bytes
// back. Blocking helpers; the connection runs on the peer's own queue.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "pairing/SecretStream.h"
#include "platform/DispatchQueue.h"
#include "platform/net/TlsConnection.h"
#include "relay/RelayRig.h"

namespace slate::test {

class ScriptedPeer {
public:
    ScriptedPeer(RelayRole role, const RelayInvitation& invitation, const std::filesystem::path& caFile)
        : queue_(std::make_unique<ThreadQueue>("test.relay.peer")) {
        auto made = SecretStream::create(role, invitation);
        EXPECT_TRUE(made);
        stream = std::move(*made);
        net::TlsParameters parameters;
        parameters.extraCaFile = caFile;
        connection_ = net::TlsConnection::connect(invitation.host(), invitation.port(), parameters);
        connection_->start(*queue_);
        const std::string hello = nlohmann::json{{"v", 1}, {"room", invitation.room()}, {"role", rawValue(role)}}.dump() + "\n";
        send(toBytes(hello));
    }
    ~ScriptedPeer() {
        connection_->cancel();
        queue_->sync([] {});
        connection_.reset();
        queue_->stop();
    }

    // Waits for the ready line; false when something else came.
    bool awaitReady() { return toString(read(6)) == "READY\n"; }

    void send(Bytes bytes) {
        std::promise<void> done;
        connection_->send(std::move(bytes), [&](const std::optional<net::NetError>& error) {
            EXPECT_FALSE(error) << error->description;
            done.set_value();
        });
        EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }

    Bytes read(std::size_t count) {
        std::promise<Bytes> done;
        connection_->receive(count, count, [&](Bytes data, bool, const std::optional<net::NetError>&) {
            done.set_value(std::move(data));
        });
        auto future = done.get_future();
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
        return future.get();
    }

    Bytes header() const { return Bytes(stream->header().begin(), stream->header().end()); }

    // One record: a length prefix and the sealed `plaintext`.
    Bytes record(ByteView plaintext) {
        auto sealed = stream->encrypt(plaintext);
        EXPECT_TRUE(sealed);
        return framed(*sealed);
    }
    Bytes authRecord(RelayRole named) {
        return record(viewOf(std::string(SecureRelayClient::authenticationText) + std::string(rawValue(named))));
    }
    static Bytes framed(const Bytes& body) {
        Bytes out(4);
        writeBE32(out.data(), static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    static Bytes lengthOnly(std::uint32_t length) {
        Bytes out(4);
        writeBE32(out.data(), length);
        return out;
    }

    // Reads the far end's opening (header and authentication record) and
    // starts opening its records.
    void acceptOpening(RelayRole farRole) {
        const Bytes header = read(SecretStream::headerLength);
        ASSERT_TRUE(stream->acceptHeader(header));
        auto plaintext = readRecord();
        ASSERT_TRUE(plaintext);
        EXPECT_EQ(toString(*plaintext),
                  std::string(SecureRelayClient::authenticationText) + std::string(rawValue(farRole)));
    }
    // One record's plaintext, and its length on the wire in `length`.
    std::optional<Bytes> readRecord(std::uint32_t* length = nullptr) {
        const Bytes prefix = read(4);
        if (prefix.size() != 4) return std::nullopt;
        const std::uint32_t n = readBE32(prefix.data());
        if (length) *length = n;
        auto opened = stream->decrypt(read(n));
        if (!opened) return std::nullopt;
        return *opened;
    }

    std::unique_ptr<SecretStream> stream;

private:
    std::unique_ptr<ThreadQueue> queue_;
    std::shared_ptr<net::TlsConnection> connection_;
};

}  // namespace slate::test
