// The preferred (management) server: offered a server that became ready or
// usable, and re-chosen after a server went down. preferred_srv changes only
// under preferred_srv_lock, with clust_srv_lock held around a re-choice.
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "log.h"
#include "server_ctx.h"

namespace {

// Takes the server's own mutex inside preferred_srv_lock, so the result is a snapshot that may be
// out of date once it returns.
uint32_t state_of(ServerCtx *s) {
    pthread_mutex_lock(&s->mutex);
    uint32_t st = s->state;
    pthread_mutex_unlock(&s->mutex);
    return st;
}

bool is_up(uint32_t st) {
    return st == SRV_READY || st == SRV_LOGGED_IN;
}

bool own_zone(const ServerCtx *s) {
    return static_cast<int32_t>(s->zoneid) == conf.zoneid;
}

void make_preferred(ServerCtx *s) {
    if (preferred_srv == s) return;
    preferred_srv = s;
    if (s)
        LOG_INF_AS("check_preferred_srv_status_noclock", "New preferred server node id:%d",
                   static_cast<int>(s->nodeid));
}

// Login state decides first, then the zone overrides it. A READY preferred server stays against a
// READY candidate but yields to a LOGGED_IN one; a preferred server outside the configured zone
// yields to an own-zone candidate even when it is logged in.
void offer(ServerCtx *candidate) {
    ServerCtx *p = preferred_srv;
    uint32_t p_state = p ? state_of(p) : 0;
    uint32_t c_state = state_of(candidate);
    bool keep =
        p && (p_state == SRV_LOGGED_IN || (p_state == SRV_READY && c_state != SRV_LOGGED_IN));
    if (keep && !own_zone(p) && own_zone(candidate)) keep = false;
    if (!keep) make_preferred(candidate);
}

void rechoose() {
    if (preferred_srv && is_up(state_of(preferred_srv))) return;
    // Cleared before the walk, so that when no server is up the result is NULL rather than a
    // server that went down.
    preferred_srv = nullptr;
    ServerCtx *chosen = nullptr;
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        if (!is_up(state_of(s))) continue;
        // The first server that is up serves as fallback until an own-zone one replaces it, which
        // ends the walk. With other-zone up, own-zone down, own-zone up, the third is chosen.
        if (!chosen || (!own_zone(chosen) && own_zone(s))) chosen = s;
        if (own_zone(chosen)) break;
    }
    if (chosen) make_preferred(chosen);
}

}  // namespace

void check_preferred_srv_status_noclock(ServerCtx *candidate, int type) {
    pthread_mutex_lock(&preferred_srv_lock);
    if (type == PREFER_OFFER && candidate)
        offer(candidate);
    else if (type == PREFER_RECHOOSE)
        rechoose();
    pthread_mutex_unlock(&preferred_srv_lock);
}

void check_preferred_srv_status_clock(ServerCtx *candidate, int type) {
    pthread_mutex_lock(&clust_srv_lock);
    check_preferred_srv_status_noclock(candidate, type);
    pthread_mutex_unlock(&clust_srv_lock);
}
