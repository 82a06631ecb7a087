// Which LAN connections may take a remote session over: a satisfied path
// over Wi-Fi or wired Ethernet to a peer with a private address.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "receiver/LANPreferencePath.h"

namespace slate {
namespace {

net::Path pathOver(net::InterfaceKind kind, net::PathStatus status = net::PathStatus::satisfied) {
    net::Path path;
    path.status = status;
    net::Interface interface;
    interface.name = "if0";
    interface.index = 2;
    interface.kind = kind;
    interface.addresses = {"10.0.0.2"};
    path.availableInterfaces.push_back(interface);
    return path;
}

// Parses the host with port 9000. A parse failure counts against the test but still returns a
// default Endpoint, so the loop goes on to check the other cases.
net::Endpoint endpoint(const std::string& host) {
    auto parsed = net::Endpoint::parse(host, 9000);
    EXPECT_TRUE(parsed) << host;
    return parsed.value_or(net::Endpoint{});
}

TEST(LANPreferencePath, OnlyPrivateAddressesCount) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"10.0.0.1", true},          {"10.255.255.254", true},  {"172.16.0.1", true},
        {"172.31.255.255", true},    {"172.15.255.255", false}, {"172.32.0.1", false},
        {"192.168.1.20", true},      {"192.169.1.20", false},   {"192.167.1.20", false},
        {"127.0.0.1", false},        {"8.8.8.8", false},        {"100.64.0.1", false},
        {"169.254.1.1", false},      {"0.0.0.0", false},        {"::1", false},
        {"fc00::1", true},           {"fd12:3456::1", true},    {"fe80::1", true},
        {"febf::1", true},           {"fec0::1", false},        {"fe7f::1", false},
        {"2001:db8::1", false},      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
        {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases) {
        // Every case uses a satisfied wired Ethernet path, so the peer's address alone decides the
        // result.
        EXPECT_EQ(isPrivateLANPreferencePath(pathOver(net::InterfaceKind::wiredEthernet), endpoint(c.host)),
                  c.local)
            << c.host;
    }
}

TEST(LANPreferencePath, OnlyASatisfiedWiFiOrEthernetPathCounts) {
    const auto peer = endpoint("192.168.1.20");
    EXPECT_TRUE(isPrivateLANPreferencePath(pathOver(net::InterfaceKind::wifi), peer));
    EXPECT_TRUE(isPrivateLANPreferencePath(pathOver(net::InterfaceKind::wiredEthernet), peer));
    EXPECT_FALSE(isPrivateLANPreferencePath(pathOver(net::InterfaceKind::cellular), peer));
    EXPECT_FALSE(isPrivateLANPreferencePath(pathOver(net::InterfaceKind::other), peer));
    EXPECT_FALSE(isPrivateLANPreferencePath(pathOver(net::InterfaceKind::loopback), peer));
    // Wi-Fi is not enough on its own: an unsatisfied path is rejected.
    EXPECT_FALSE(
        isPrivateLANPreferencePath(pathOver(net::InterfaceKind::wifi, net::PathStatus::unsatisfied), peer));
    // A missing path or a missing peer endpoint gives false rather than any default.
    EXPECT_FALSE(isPrivateLANPreferencePath(std::nullopt, peer));
    EXPECT_FALSE(isPrivateLANPreferencePath(pathOver(net::InterfaceKind::wifi), std::nullopt));
}

// A plain quad has exactly four decimal parts, each 0 to 255, with no leading zeros and no extra
// characters. That is why "010" and "00" fail while a lone "0" passes.
TEST(LANPreferencePath, DottedQuadsArePlain) {
    const struct {
        const char* text;
        bool plain;
    } cases[] = {
        {"10.0.0.1", true},   {"192.168.0.255", true},
        {"0.0.0.0", true},    {"010.0.0.1", false},
        {"10.00.0.1", false}, {"10.0.0.256", false},
        {"10.0.0", false},    {"10.0.0.1.2", false},
        {"10.0.0.1.", false}, {".10.0.0.1", false},
        {"10..0.1", false},   {"1000.0.0.1", false},
        {"10.0.0.a", false},  {"", false},
        {"10.0.0.1 ", false}, {"255.255.255.255", true},
    };
    // The text is printed in quotes so that the empty case and the trailing-space case show up in
    // the failure message.
    for (const auto& c : cases) EXPECT_EQ(isPlainDottedQuad(c.text), c.plain) << '"' << c.text << '"';
}

}  // namespace
}  // namespace slate
