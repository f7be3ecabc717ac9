// libevent's allocation functions over malloc, wiping every block it frees
// or moves (see wiping_alloc.h). The usable size is wiped, not the size
// asked: libevent does not say what it asked for when it frees.
#include "wiping_alloc.h"

#include <event2/event.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<void (*)(void *)> g_release{free};

void *plain_malloc(size_t n) {
    return malloc(n);
}

void wiping_free(void *p) {
    if (!p) return;
    OPENSSL_cleanse(p, malloc_usable_size(p));
    g_release.load()(p);
}

// A block that grows moves to a new one; the old one is wiped as it goes.
void *wiping_realloc(void *p, size_t n) {
    if (!p) return malloc(n);
    if (n == 0) {
        wiping_free(p);
        return nullptr;
    }
    const size_t have = malloc_usable_size(p);
    if (n <= have) return p;
    void *q = malloc(n);
    if (!q) return nullptr;
    memcpy(q, p, have);
    wiping_free(p);
    return q;
}

}  // namespace

void install_wiping_libevent_alloc(void (*release)(void *)) {
    g_release = release ? release : free;
    event_set_mem_functions(plain_malloc, wiping_realloc, wiping_free);
}
