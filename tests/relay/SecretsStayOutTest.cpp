// Invitation code texts, room keys and stream keys never show in what the
// relay client reports (phase texts, error codes, traffic snapshots) nor in
// the process's log lines, whether a connection succeeds or fails.

#include <gtest/gtest.h>

#include <sodium.h>

#include "pairing/SecretStreamLabels.h"
#include "platform/Encoding.h"
#include "platform/Log.h"
#include "relay/RelayRig.h"

namespace slate::test {
namespace {

// Builds every text form a leak could take: the encoded code, the code minus its first four
// characters, the key in hex and three base64 variants, and both direction keys in hex and base64.
std::vector<std::string> secretForms(const RelayInvitation& invitation) {
    const ByteView key = invitation.key();
    std::vector<std::string> forms = {invitation.encodedCode(), invitation.encodedCode().substr(4), encoding::hex(key),
                                      encoding::base64(key), encoding::base64Url(key)};
    // Each direction key is a 32-byte libsodium generic hash (BLAKE2b) of the relay label joined
    // with the direction word, keyed with the room key, so a leaked stream key is caught as well.
    for (auto word : {streamlabels::relayHostToTablet, streamlabels::relayTabletToHost}) {
        const std::string input = std::string(streamlabels::relayLabel) + std::string(word);
        std::uint8_t derived[32];
        crypto_generichash(derived, sizeof derived, reinterpret_cast<const std::uint8_t*>(input.data()),
                           input.size(), key.data(), key.size());
        forms.push_back(encoding::hex(ByteView(derived, sizeof derived)));
        forms.push_back(encoding::base64(ByteView(derived, sizeof derived)));
    }
    return forms;
}

TEST(RelaySecrets, NeverAppearInPhasesErrorsSnapshotsOrLogs) {
    TestCertificates certificates;
    log::CaptureSink logLines(false);
    std::string reported;
    auto collect = [&](ClientProbe& probe) {
        for (const auto& text : probe.phases()) reported += text + "\n";
        for (const auto& snapshot : probe.snapshots()) reported += snapshot.toJson().dump() + "\n";
        if (auto error = probe.closedError()) reported += errorCode(*error) + "\n";
    };
    struct Scenario {
        std::vector<std::string> knobs;
        const char* certificate;
    };
    std::vector<std::string> secrets;
    // Three runs: a clean one, one where the relay flips record 1 (crypto failure), and one where
    // the relay shows the "stranger" certificate (TLS failure).
    for (const Scenario& scenario : {Scenario{{}, "server"}, Scenario{{"--flip-record", "1"}, "server"},
                                     Scenario{{}, "stranger"}}) {
        TestRelay relay(certificates, scenario.knobs, scenario.certificate);
        const auto invitation = relay.invitation();
        const auto forms = secretForms(invitation);
        secrets.insert(secrets.end(), forms.begin(), forms.end());
        ClientProbe mac(RelayRole::mac, invitation, certificates.caFile());
        ClientProbe ipad(RelayRole::ipad, invitation, certificates.caFile());
        mac.start();
        ipad.start();
        // Only with the server certificate does TLS succeed, so only then can authentication and
        // data be waited for.
        if (std::string(scenario.certificate) == "server") {
            ASSERT_TRUE(mac.waitForPhase("authenticated"));
            mac.client->sendPlainData(pattern(1000, 1), {});
            ipad.client->sendPlainData(pattern(1000, 2), {});
        }
        // Stopping the mac ends both clients; collecting after both close gets the final phases,
        // snapshots and error.
        mac.client->stop();
        ASSERT_TRUE(mac.waitClosed());
        ASSERT_TRUE(ipad.waitClosed());
        collect(mac);
        collect(ipad);
        // The relay sees the room name, never the key.
        reported += relay.output();
    }
    // The sink has captured log lines across all three runs, so they are appended once, at the
    // end.
    for (const auto& line : logLines.lines()) reported += line.component + " " + line.message + "\n";
    // These two checks prove the failing paths really ran, so the search below covers failures as
    // well as success.
    EXPECT_NE(reported.find("record-failure"), std::string::npos);
    EXPECT_NE(reported.find("failed/tls:"), std::string::npos);
    for (const auto& secret : secrets) EXPECT_EQ(reported.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace slate::test
