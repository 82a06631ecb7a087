#pragma once
// Who owns the other end of a loopback TCP connection. SO_PEERCRED answers
// this only for Unix sockets; for TCP over loopback both ends live in this
// machine's socket table, so the peer's socket is the entry whose local and
// remote addresses are ours swapped, and its owner uid is listed beside it.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/net/Endpoint.h"

namespace slate::net {

// The uid owning the peer socket of the connection `local` <-> `remote`, read
// from the socket tables of the calling thread's network namespace. Empty when
// `remote` is not a loopback address or the peer socket is not (or no longer)
// listed.
std::optional<uid_t> loopbackPeerUid(const Endpoint& local, const Endpoint& remote);

// Looks the socket up in the text of one table in the kernel's format
// (/proc/net/tcp or /proc/net/tcp6); exposed for the table reader's tests.
std::optional<uid_t> findSocketOwner(std::string_view table, const Endpoint& socketLocal,
                                     const Endpoint& socketRemote);

}  // namespace slate::net
