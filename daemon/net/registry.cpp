// The resource registry; see registry.h. Headers of records are pushed after
// their block's trailer, so a walk meets a record's header before its trailer.
#include "registry.h"

#include <pthread.h>

#include <cstdlib>

#include "net_seams.h"

namespace {

// Threads one mutex-guarded list through headers embedded in the registered memory, so linking
// allocates nothing. M_allocz places a trailer behind the caller's bytes and links it; M_free
// finds that trailer again from the size, unlinks it and frees the block. Headers linked by
// callers share the list and are told apart by their kinds.
struct SysTrailer {
    SysResource rsrc;
    void *block;
};

pthread_mutex_t sysResourcesLock = PTHREAD_MUTEX_INITIALIZER;
SysResource *sysResources = nullptr;

size_t trailer_offset(size_t size) {
    // Rounds up to a multiple of 8 to align the trailer: 13 gives 16, and 16 stays 16.
    return (size + 7) & ~static_cast<size_t>(7);
}

void link_locked(SysResource *r) {
    r->prev = nullptr;
    r->next = sysResources;
    if (sysResources) sysResources->prev = r;
    sysResources = r;
    r->linked = 1;
}

void delink_locked(SysResource *r) {
    // An unlinked header has no neighbours, so going on would set the list head to null and lose
    // every entry.
    if (!r->linked) return;
    if (r->prev)
        r->prev->next = r->next;
    else
        sysResources = r->next;
    if (r->next) r->next->prev = r->prev;
    r->next = r->prev = nullptr;
    r->linked = 0;
}

}  // namespace

void link_sysResource(SysResource *header) {
    pthread_mutex_lock(&sysResourcesLock);
    link_locked(header);
    pthread_mutex_unlock(&sysResourcesLock);
}

void delink_sysresource(SysResource *header) {
    pthread_mutex_lock(&sysResourcesLock);
    delink_locked(header);
    pthread_mutex_unlock(&sysResourcesLock);
}

void *M_allocz(size_t size) {
    if (bool (*allow)(size_t) = net_seams.allow_alloc.load(); allow && !allow(size)) return nullptr;
    size_t off = trailer_offset(size);
    auto *block = static_cast<char *>(calloc(1, off + sizeof(SysTrailer)));
    if (!block) return nullptr;
    auto *t = reinterpret_cast<SysTrailer *>(block + off);
    t->block = block;
    t->rsrc.kinds = RSRC_FREE;
    link_sysResource(&t->rsrc);
    return block;
}

void M_free(void *block, size_t size) {
    if (!block) return;
    // A size that rounds to another offset than at allocation would miss the trailer.
    auto *t = reinterpret_cast<SysTrailer *>(static_cast<char *>(block) + trailer_offset(size));
    delink_sysresource(&t->rsrc);
    free(block);
}

std::vector<SysResource *> registry_snapshot(int32_t kind) {
    std::vector<SysResource *> out;
    pthread_mutex_lock(&sysResourcesLock);
    for (SysResource *r = sysResources; r; r = r->next)
        if (r->kinds == kind) out.push_back(r);
    pthread_mutex_unlock(&sysResourcesLock);
    return out;
}

void registry_free_all() {
    std::vector<void *> blocks;
    pthread_mutex_lock(&sysResourcesLock);
    // A record's header lives inside its block: unlink it before the block goes.
    for (SysResource *r = sysResources, *next; r; r = next) {
        next = r->next;
        // The cast works because rsrc is the first member of SysTrailer.
        if (r->kinds & RSRC_FREE) blocks.push_back(reinterpret_cast<SysTrailer *>(r)->block);
        delink_locked(r);
    }
    pthread_mutex_unlock(&sysResourcesLock);
    // Freeing waits for the end of the walk because one block can hold two entries, a record's
    // header and its trailer.
    for (void *b : blocks) free(b);
}
