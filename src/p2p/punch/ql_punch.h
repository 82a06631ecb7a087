#pragma once
/* Flat C interface of the punch pool, for callers that hold the pool as an
 * opaque handle. Every call turns a failure into NULL or -1; nothing throws
 * across it. All calls for one pool come from one thread or serial queue. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ql_punch_pool ql_punch_pool;

typedef struct ql_punch_edge {
    uint32_t local_socket;
    uint32_t remote_socket;
    uint32_t address; /* network byte order */
    uint16_t port;    /* host byte order */
} ql_punch_edge;

/* key: 32 bytes; session: 16 bytes; role 0 or 1; 1 to 8 sockets. */
ql_punch_pool* ql_punch_create(const uint8_t* key, const uint8_t* session, uint32_t role,
                               uint32_t socket_count, int allow_private);
/* Closes every socket not taken, wipes the key, frees the pool; NULL is ignored. */
void ql_punch_destroy(ql_punch_pool* pool);
/* The descriptor stays the pool's. */
int ql_punch_borrow_socket(ql_punch_pool* pool, uint32_t index);
/* The descriptor becomes the caller's; the pool never closes it. */
int ql_punch_take_socket(ql_punch_pool* pool, uint32_t index);
int ql_punch_add_target(ql_punch_pool* pool, uint32_t local_socket, uint32_t peer_socket, uint32_t address,
                        uint16_t port);
int ql_punch_tick(ql_punch_pool* pool);
int ql_punch_edge_count(ql_punch_pool* pool);
int ql_punch_get_edge(ql_punch_pool* pool, uint32_t index, ql_punch_edge* edge);

#ifdef __cplusplus
}
#endif
