// The flat calls over punch::Pool: each one catches everything, so no
// exception (bad arguments, a failed socket, memory exhaustion) crosses the
// C boundary.

#include "p2p/punch/ql_punch.h"

#include "p2p/punch/PunchPool.h"

// Gives the C handle an opaque type; it is made by new in create and freed by delete in destroy.
struct ql_punch_pool {
    explicit ql_punch_pool(slate::ByteView key, slate::ByteView session, uint32_t role, uint32_t count,
                           bool allowPrivate)
        : pool(key, session, role, count, allowPrivate) {}
    slate::punch::Pool pool;
};

extern "C" {

ql_punch_pool* ql_punch_create(const uint8_t* key, const uint8_t* session, uint32_t role,
                               uint32_t socket_count, int allow_private) {
    // Key and session are read as 32 and 16 bytes; a null pointer yields no pool, and so does any
    // exception from the pool's checks or sockets.
    if (!key || !session) return nullptr;
    try {
        return new ql_punch_pool(slate::ByteView(key, 32), slate::ByteView(session, 16), role, socket_count,
                                 allow_private != 0);
    } catch (...) {
        return nullptr;
    }
}

// Deleting the wrapper runs the pool's destructor, which closes every socket still held; a null
// handle is accepted by delete.
void ql_punch_destroy(ql_punch_pool* pool) {
    delete pool;
}

// Borrowing leaves the descriptor with the pool, which still closes it; taking hands it over and
// marks the slot -1, so it is the caller's to close.
int ql_punch_borrow_socket(ql_punch_pool* pool, uint32_t index) {
    return pool ? pool->pool.borrowSocket(index) : -1;
}

int ql_punch_take_socket(ql_punch_pool* pool, uint32_t index) {
    return pool ? pool->pool.takeSocket(index) : -1;
}

int ql_punch_add_target(ql_punch_pool* pool, uint32_t local_socket, uint32_t peer_socket, uint32_t address,
                        uint16_t port) {
    if (!pool) return -1;
    try {
        // -1 stands for every refusal alike: zero port, bad socket index, a non-public address
        // when private ones are off, or full target lists.
        return pool->pool.addTarget(local_socket, peer_socket, address, port) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

// 0 means the tick ran, even after the window closed and nothing was read or sent.
int ql_punch_tick(ql_punch_pool* pool) {
    if (!pool) return -1;
    try {
        pool->pool.tick();
        return 0;
    } catch (...) {
        return -1;
    }
}

int ql_punch_edge_count(ql_punch_pool* pool) {
    return pool ? static_cast<int>(pool->pool.edges().size()) : -1;
}

// Edges are read by index from 0 to the count minus one; the struct is filled only on success.
int ql_punch_get_edge(ql_punch_pool* pool, uint32_t index, ql_punch_edge* edge) {
    if (!pool || !edge || index >= pool->pool.edges().size()) return -1;
    const auto& found = pool->pool.edges()[index];
    edge->local_socket = found.localSocket;
    edge->remote_socket = found.remoteSocket;
    edge->address = found.address;
    edge->port = found.port;
    return 0;
}

}  // extern "C"
