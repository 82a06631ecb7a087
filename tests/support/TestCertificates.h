#pragma once
// Throw-away certificate authorities and server certificates, made with the
// openssl tool at test time in a temporary folder (no private key is ever
// committed). "ca" signs "server" (127.0.0.1 and localhost), "ip-only"
// (127.0.0.1 only) and "misnamed" (wrong.example only); "other-ca", which
// no test trusts, signs "stranger" (127.0.0.1 and localhost).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace slate::test {

class TestCertificates {
public:
    TestCertificates() {
        authority("ca");
        authority("other-ca");
        server("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        server("ip-only", "ca", "subjectAltName=IP:127.0.0.1");
        server("misnamed", "ca", "subjectAltName=DNS:wrong.example");
        server("stranger", "other-ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    }

    // One more server certificate signed by "ca", for `names` (an
    // openssl subjectAltName line), such as a relay on a namespace address.
    void issue(const std::string& name, const std::string& names) { server(name, "ca", names); }

    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path certificate(const std::string& name) const { return dir_ / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir_ / (name + ".key"); }

private:
    void run(const std::string& command) {
        const int status =
            std::system((command + " >> '" + (dir_ / "openssl.log").string() + "' 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    }

    void authority(const std::string& name) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
            name +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
            "-keyout '" +
            key(name).string() + "' -out '" + certificate(name).string() + "'");
    }

    void server(const std::string& name, const std::string& ca, const std::string& names) {
        const auto csr = (dir_ / (name + ".csr")).string();
        const auto extensions = dir_ / (name + ".ext");
        std::ofstream(extensions) << names << "\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
            "' -keyout '" + key(name).string() + "' -out '" + csr + "'");
        run("openssl x509 -req -days 2 -in '" + csr + "' -CA '" + certificate(ca).string() + "' -CAkey '" +
            key(ca).string() + "' -CAcreateserial -extfile '" + extensions.string() + "' -out '" +
            certificate(name).string() + "'");
    }

    TempDir dir_;
};

}  // namespace slate::test
