#include "support/NetworkIsolation.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace slate::test {

namespace {

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

Isolation isolate() {
    Isolation result;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    result.realRoot = ::geteuid() == 0;
    result.originalNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        const int rootError = errno;
        result.realRoot = false;
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
            result.problem = std::string("unshare: ") + std::strerror(rootError) +
                             ", user namespace: " + std::strerror(errno);
            return result;
        }
        // Keep our own uid inside so ownership checks read the same numbers.
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    if (!bringLoopbackUp()) {
        result.problem = "cannot bring the private loopback interface up";
        return result;
    }
    result.privateNetwork = true;

    // Mounts made from here on stay in this process's mount namespace. A
    // machine whose system bus never ran has no /run/dbus to cover: make the
    // (empty) folder the bus itself would make, so the cover still goes on
    // and the bus started later stays out of the tests too.
    if (::mkdir("/run/dbus", 0755) != 0 && errno != EEXIST) {
        result.problem = std::string("cannot make /run/dbus: ") + std::strerror(errno);
        return result;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run/dbus", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        result.problem = std::string("cannot hide /run/dbus: ") + std::strerror(errno);
        return result;
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    result.privateSystemBus = true;
    return result;
}

// Runs during static initialisation, before main() starts any thread:
// unshare() of a mount namespace is refused to multi-threaded processes.
const Isolation processIsolation = isolate();

}  // namespace

const Isolation& isolation() {
    return processIsolation;
}

}  // namespace slate::test
