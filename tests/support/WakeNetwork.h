#pragma once
// Wake packets in a namespace a test makes: a veth pair joins the test
// program's own (private) network namespace, 192.168.77.1 on our side, to
// a new namespace holding the "host", 192.168.77.2, where a UDP listener on
// port 9 records what arrives and where it was addressed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Bytes.h"
#include "support/ShellCommand.h"

namespace slate::test {

struct Datagram {
    Bytes payload;
    std::string destination;
};

// Receives on one bound UDP socket, noting each datagram's destination.
class Listener {
public:
    explicit Listener(int fd) : fd_(fd) {
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Everything that arrives until nothing more comes for `quietMs`.
    std::vector<Datagram> drain(int quietMs = 300) {
        std::vector<Datagram> all;
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0) break;
            std::uint8_t buffer[2048];
            char control[256];
            iovec io{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, 0);
            if (n < 0) break;
            Datagram d{Bytes(buffer, buffer + n), ""};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
                    char text[INET_ADDRSTRLEN];
                    ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
                    d.destination = text;
                }
            }
            all.push_back(std::move(d));
        }
        return all;
    }

private:
    int fd_;
};

inline int boundUdp(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The host's side: a namespace joined to ours by a veth pair; we are
// 192.168.77.1 on `ours`, the host is 192.168.77.2.
class HostSide {
public:
    HostSide() {
        static int next = 0;
        const std::string tag = std::to_string(::getpid() % 100000) + "-" + std::to_string(++next);
        name_ = "slate-wake-" + tag;
        ours_ = "wka" + tag;
        theirs_ = "wkb" + tag;
        ok_ = run("ip netns add " + name_) &&
              run("ip link add " + ours_ + " type veth peer name " + theirs_ + " netns " + name_) &&
              run("ip addr add 192.168.77.1/24 dev " + ours_) && run("ip link set " + ours_ + " up") &&
              run("ip -n " + name_ + " addr add 192.168.77.2/24 dev " + theirs_) &&
              run("ip -n " + name_ + " link set " + theirs_ + " up") &&
              run("ip -n " + name_ + " link set lo up");
    }
    ~HostSide() {
        run("ip link del " + ours_);
        run("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    const std::string& interface() const { return ours_; }

    // A UDP socket on the wildcard address, port 9, made inside the host's
    // namespace by a thread that joins it (a socket stays in the namespace
    // it was made in).
    int listenOnPort9() const {
        int fd = -1;
        std::thread([&] {
            const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (::setns(ns, CLONE_NEWNET) == 0) fd = boundUdp("0.0.0.0", 9);
            ::close(ns);
        }).join();
        return fd;
    }

private:
    std::string name_, ours_, theirs_;
    bool ok_ = false;
};

}  // namespace slate::test
