/*
 * Checks Endpoint::parse against a table of address texts, then findSocketOwner and
 * loopbackPeerUid against socket table lines written by hand in the kernel's text format. The
 * parse cases pin down which texts are accepted, which family and printed host result, and which
 * are loopback. The owner cases show that a line matches only when its local and remote columns
 * equal the two endpoints in that order.
 */
#include "platform/net/Endpoint.h"

#include <gtest/gtest.h>

#include "platform/net/PeerCredentials.h"

namespace slate::net {
namespace {

// An invalid case leaves family, host and loopback unchecked. A zone naming lo is expected to
// parse and keep its suffix in host(), while an unknown zone name is refused like a malformed
// address.
TEST(Endpoint, ParsesAndPrintsAddresses) {
    struct Case {
        const char* text;
        bool valid;
        Endpoint::Family family;
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true, Endpoint::Family::ipv4, "127.0.0.1", true},
        {"127.255.3.4", true, Endpoint::Family::ipv4, "127.255.3.4", true},
        {"::1", true, Endpoint::Family::ipv6, "::1", true},
        // An IPv4 peer seen through a dual-stack socket is plain IPv4.
        {"::ffff:10.1.2.3", true, Endpoint::Family::ipv4, "10.1.2.3", false},
        {"::ffff:127.0.0.1", true, Endpoint::Family::ipv4, "127.0.0.1", true},
        {"192.168.1.20", true, Endpoint::Family::ipv4, "192.168.1.20", false},
        {"fd00::5", true, Endpoint::Family::ipv6, "fd00::5", false},
        {"fe80::1%lo", true, Endpoint::Family::ipv6, "fe80::1%lo", false},
        {"fe80::1%no-such-interface", false, {}, "", false},
        {"10.0.0", false, {}, "", false},
        {"host.example", false, {}, "", false},
    };
    for (const Case& c : cases) {
        auto endpoint = Endpoint::parse(c.text, 9000);
        // ASSERT stops the whole test at the first case whose validity differs, and the streamed
        // text names that case.
        ASSERT_EQ(endpoint.has_value(), c.valid) << c.text;
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->family, c.family) << c.text;
        EXPECT_EQ(endpoint->host(), c.host) << c.text;
        EXPECT_EQ(endpoint->isLoopback(), c.loopback) << c.text;
        EXPECT_EQ(endpoint->port, 9000);
    }
}

TEST(PeerCredentials, ReadsTheOwnerOfTheMatchingSocket) {
    // Lines as the kernel prints them: addresses in 32-bit words of host
    // byte order (little-endian here), ports in hexadecimal.
    const std::string tcp4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
        "   1: 0100007F:D431 0100007F:2328 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n";
    // ::1 is written as three zero words and then 01000000, the little-endian print of 1.
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue "
        "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:D432 00000000000000000000000001000000:2328 01 "
        "00000000:00000000 00:00000000 00000000  1001        0 3 1 0\n";
    const auto server = *Endpoint::parse("127.0.0.1", 9000);
    const auto client = *Endpoint::parse("127.0.0.1", 0xD431);
    EXPECT_EQ(findSocketOwner(tcp4, client, server), std::optional<uid_t>(1000));
    // The listening socket (remote 0.0.0.0:0) is not the peer.
    EXPECT_EQ(findSocketOwner(tcp4, server, client), std::nullopt);
    EXPECT_EQ(findSocketOwner(tcp6, *Endpoint::parse("::1", 0xD432), *Endpoint::parse("::1", 9000)),
              std::optional<uid_t>(1001));

    // Only loopback peers are looked up.
    EXPECT_EQ(loopbackPeerUid(server, *Endpoint::parse("10.0.0.2", 0xD431)), std::nullopt);
}

}  // namespace
}  // namespace slate::net
