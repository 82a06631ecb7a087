// A small STUN responder for tests: answers every Binding request with the
// sender's address in XOR-MAPPED-ADDRESS. Test rig, not product code.
//
//   stunresponder --address 10.0.0.1 --port 3478
//
// Prints "ready <address>:<port>" once it listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "p2p/ice/Stun.h"
#include "platform/CommandLine.h"
#include "platform/ProgramUsage.h"

using namespace slate::ice;

namespace {

// The option help shown by usage(); the defaults it names are the initial values set in main.
constexpr slate::OptionHelp kOptions[] = {
    {"--address A", "the IP address to answer on (default 127.0.0.1)"},
    {"--port P", "the UDP port to answer on (default 3478)"},
};

std::string usage() {
    return slate::usageText("stunresponder", kOptions,
                            "Answers STUN Binding requests; prints \"ready ADDRESS:PORT\" once bound.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    int port = 3478;
    slate::CommandLine args(argc, argv);
    while (args.next()) {
        if (slate::asksForHelp(args.name())) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (args.name() == "--address") {
            auto v = args.value();
            if (!v) return 2;
            address = *v;
        } else if (args.name() == "--port") {
            auto v = args.value();
            if (!v) return 2;
            // A value that is not a number gives 0, which the range check below rejects.
            port = std::atoi(v->c_str());
        } else {
            std::fprintf(stderr, "stunresponder: unknown option %s\n%s", args.name().c_str(),
                         usage().c_str());
            return 2;
        }
    }
    // The cast runs before the range check, but an out-of-range port such as 70000 is still
    // rejected there, by the int it came from.
    auto bindTo = Address::parse(address, static_cast<uint16_t>(port));
    if (!bindTo || port <= 0 || port > 65535) {
        std::fprintf(stderr, "stunresponder: bad address or port\n");
        return 2;
    }
    // SOCK_CLOEXEC keeps the socket from leaking into any child process.
    int fd = socket(bindTo->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, bindTo->sockaddrPtr(), bindTo->length()) != 0) {
        std::perror("stunresponder: bind");
        return 1;
    }
    // Flushed at once, so a test reading stdout through a pipe sees the line as soon as the socket
    // is bound.
    std::printf("ready %s\n", bindTo->toString().c_str());
    std::fflush(stdout);
    // A datagram longer than 2048 bytes is cut to this size before parsing.
    uint8_t buffer[2048];
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A failed receive is skipped and the loop simply waits for the next datagram.
        if (n < 0) continue;
        auto request = parseStun(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        // Anything that is not a well-formed Binding request is dropped without a reply.
        if (!request || request->messageClass != StunClass::request || request->method != kStunMethodBinding) continue;
        auto source = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLength);
        if (!source) continue;
        StunMessage response;
        response.messageClass = StunClass::success;
        response.transactionId = request->transactionId;
        // The mapped address is the source exactly as the socket saw it, port included.
        response.mappedAddress = *source;
        auto bytes = encodeStun(response, "");
        sendto(fd, bytes.data(), bytes.size(), 0, source->sockaddrPtr(), source->length());
    }
}
