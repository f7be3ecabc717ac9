/* The registry of every block the connection layer and the load balancer
 * allocate, so one release at exit (or on a fatal assertion) frees them all.
 * A block from M_allocz carries a trailer behind the caller's bytes; records
 * that must be released or stopped first (connections, event threads) also
 * begin with a header of their own. The list is guarded by sysResourcesLock. */
#ifndef AW_NET_REGISTRY_H
#define AW_NET_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <vector>

enum : int32_t {
    RSRC_FREE = 1,   /* a block to free at the end */
    RSRC_CONN = 2,   /* a Connection, to be released */
    RSRC_THREAD = 4, /* an EventThread, to be stopped */
};

struct SysResource {
    SysResource *next;
    SysResource *prev;
    int32_t linked;
    int32_t kinds;
};

/* Zeroed block of size bytes, registered with kind RSRC_FREE; NULL when out
 * of memory. */
void *M_allocz(size_t size);

/* Unregisters and frees a block from M_allocz (size as allocated). */
void M_free(void *block, size_t size);

void link_sysResource(SysResource *header);
void delink_sysresource(SysResource *header); /* only if linked */

/* The registered headers of one kind, newest first (a snapshot). */
std::vector<SysResource *> registry_snapshot(int32_t kind);

/* Unregisters everything and frees every RSRC_FREE block. */
void registry_free_all();

#endif
