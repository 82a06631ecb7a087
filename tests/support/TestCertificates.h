#pragma once
// Throw-away certificate authorities and server certificates, made with the
// openssl tool at test time in a temporary folder (no private key is ever
// committed). "ca" signs "server" (127.0.0.1 and localhost), "ip-only"
// (127.0.0.1 only) and "misnamed" (wrong.example only); "other-ca", which
// no test trusts, signs "stranger" (127.0.0.1 and localhost).
//
// These six are the same for every test of a build: the first test makes
// them (under a lock, since many test programs start at once) and leaves a
// copy in the build's fixtures folder, from which the others copy them into
// their own folder; they are made again once the copy is half a day old,
// well inside their two days. Certificates a test issues are its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"

namespace slate::test {

class TestCertificates {
public:
    TestCertificates() { prepare(); }

    // One more server certificate signed by "ca", for `names` (an
    // openssl subjectAltName line), such as a relay on a namespace address.
    void issue(const std::string& name, const std::string& names) { server(name, "ca", names); }

    std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
    std::filesystem::path certificate(const std::string& name) const { return dir_ / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir_ / (name + ".key"); }

private:
    void prepare() {
#ifdef SLATE_BINARY_DIR
        namespace fs = std::filesystem;
        const fs::path shared = fs::path(SLATE_BINARY_DIR) / "fixtures" / "test-certificates";
        fs::create_directories(shared.parent_path());
        const int lock = ::open((shared.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0) << "cannot open the lock beside " << shared;
        ::flock(lock, LOCK_EX);
        const fs::path complete = shared / "complete";
        std::error_code error;
        const auto madeAt = fs::last_write_time(complete, error);
        if (!error && fs::file_time_type::clock::now() - madeAt < std::chrono::hours(12)) {
            for (const auto& entry : fs::directory_iterator(shared))
                if (entry.path() != complete) fs::copy_file(entry.path(), dir_ / entry.path().filename());
        } else {
            makeAll();
            fs::remove_all(shared, error);
            fs::create_directories(shared);
            for (const auto& entry : fs::directory_iterator(dir_.path()))
                fs::copy_file(entry.path(), shared / entry.path().filename());
            if (!::testing::Test::HasFatalFailure()) std::ofstream(complete) << "made by process " << ::getpid() << "\n";
        }
        ::close(lock);
#else
        makeAll();
#endif
    }

    void makeAll() {
        authority("ca");
        authority("other-ca");
        server("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
        server("ip-only", "ca", "subjectAltName=IP:127.0.0.1");
        server("misnamed", "ca", "subjectAltName=DNS:wrong.example");
        server("stranger", "other-ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    }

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
