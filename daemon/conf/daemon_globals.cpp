// Definitions of the process-wide state of daemon_globals.h.
#include "daemon_globals.h"

#include "log.h"

std::atomic<uint32_t> gSignal{0};
struct timespec client_start_time;
char cluster_info_file[256];

pthread_mutex_t clust_srv_lock;
pthread_mutex_t preferred_srv_lock;
pthread_rwlockattr_t write_prefer_attr;
pthread_rwlock_t server_state_thread_check_lock;
SmInfo g_sm_info;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "gSignal is set by a signal handler");

namespace {

// The server list's lock may be taken again by the thread that holds it: a
// send that fails during a walk of the list sets that server to reconnect,
// and the reconnect re-chooses the preferred server under the same lock.
int init_list_lock(pthread_mutex_t *lock) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

}  // namespace

int init_global_locks(void) {
    if (init_list_lock(&clust_srv_lock) != 0 ||
        pthread_mutex_init(&preferred_srv_lock, nullptr) != 0 ||
        pthread_mutex_init(&g_sm_info.lock, nullptr) != 0 ||
        pthread_rwlockattr_init(&write_prefer_attr) != 0 ||
        pthread_rwlockattr_setkind_np(&write_prefer_attr,
                                      PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP) != 0 ||
        pthread_rwlock_init(&server_state_thread_check_lock, &write_prefer_attr) != 0) {
        LOG_ERR("Failed to initialize the global locks");
        return -1;
    }
    return 0;
}

void destroy_global_locks(void) {
    pthread_rwlock_destroy(&server_state_thread_check_lock);
    pthread_rwlockattr_destroy(&write_prefer_attr);
    pthread_mutex_destroy(&g_sm_info.lock);
    pthread_mutex_destroy(&preferred_srv_lock);
    pthread_mutex_destroy(&clust_srv_lock);
}
