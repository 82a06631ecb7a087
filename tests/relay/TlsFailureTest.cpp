// The relay client against `openssl s_server -www` on 127.0.0.1 (it needs no
// input, so it holds the connection open after the handshake): certificates
// that must not be trusted end the client with the TLS status in its phase
// texts, and a trusted one gets it to the hello.

#include <gtest/gtest.h>

#include "relay/RelayRig.h"
#include "support/FreePort.h"

namespace slate::test {
namespace {

struct TlsCase {
    const char* name;
    const char* certificate;  // served by s_server
    const char* host;         // in the invitation
    bool trustTestCa;
    std::vector<std::string> phases;
};

class RelayTls : public CertificateSuite, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(RelayTls, VerifiesTheServerCertificateAndName) {
    const TlsCase& c = GetParam();
    const std::uint16_t port = freeTcpPort();
    ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                         certificates_->certificate(c.certificate).string(), "-key",
                         certificates_->key(c.certificate).string(), "-www"});
    ASSERT_FALSE(server.waitForMatch(std::regex("ACCEPT")).empty()) << server.output();

    auto invitation = RelayInvitation::generate(c.host, port);
    ASSERT_TRUE(invitation);
    std::optional<std::filesystem::path> ca;
    if (c.trustTestCa) ca = certificates_->caFile();
    ClientProbe probe(RelayRole::ipad, *invitation, ca);
    probe.start();
    const std::string last = c.phases.back();
    ASSERT_TRUE(probe.waitForPhase(last)) << ::testing::PrintToString(probe.phases());
    EXPECT_EQ(probe.phases(), c.phases);
    if (last == "closed") {
        ASSERT_TRUE(probe.waitClosed());
        const auto error = probe.closedError();
        ASSERT_TRUE(error && std::holds_alternative<net::NetError>(*error));
        EXPECT_EQ(std::get<net::NetError>(*error).domain, net::NetError::Domain::tls);
    }
}

// OpenSSL's verification results: 20 "unable to get local issuer
// certificate", 62 "hostname mismatch", 64 "IP address mismatch".
INSTANTIATE_TEST_SUITE_P(
    Certificates, RelayTls,
    ::testing::Values(
        TlsCase{"TrustedByName", "server", "localhost", true, {"connecting", "tls-ready-waiting-peer"}},
        TlsCase{"TrustedByAddress", "server", "127.0.0.1", true, {"connecting", "tls-ready-waiting-peer"}},
        TlsCase{"UntrustedAuthority",
                "stranger",
                "127.0.0.1",
                true,
                {"connecting", "waiting/tls:-20", "failed/tls:-20", "closed"}},
        TlsCase{"TestAuthorityWithoutTheSetting",
                "server",
                "127.0.0.1",
                false,
                {"connecting", "waiting/tls:-20", "failed/tls:-20", "closed"}},
        TlsCase{"AddressNotInCertificate",
                "misnamed",
                "127.0.0.1",
                true,
                {"connecting", "waiting/tls:-64", "failed/tls:-64", "closed"}},
        TlsCase{"NameNotInCertificate",
                "ip-only",
                "localhost",
                true,
                {"connecting", "waiting/tls:-62", "failed/tls:-62", "closed"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slate::test
