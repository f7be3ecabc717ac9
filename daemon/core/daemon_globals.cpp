// Definitions of the process-wide state of daemon_globals.h.
#include "daemon_globals.h"

#include "log.h"

// Holds the state shared across the daemon and pairs the setup of its locks with their release.
// init_global_locks must succeed before any lock or write_prefer_attr is used, and
// destroy_global_locks may run only when no thread uses them any more.
std::atomic<uint32_t> gSignal{0};
struct timespec client_start_time;
char cluster_info_file[256];

pthread_mutex_t clust_srv_lock;
pthread_mutex_t preferred_srv_lock;
pthread_rwlockattr_t write_prefer_attr;
pthread_rwlock_t server_state_thread_check_lock;
SmInfo g_sm_info;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "gSignal is set by a signal handler");

// The attribute is prepared before the read-write lock that takes it. Its writer-preferring kind
// forbids nested read locks: a waiting writer would deadlock the thread.
int init_global_locks(void) {
    if (pthread_mutex_init(&clust_srv_lock, nullptr) != 0 ||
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

// Releases in the reverse order of init_global_locks.
void destroy_global_locks(void) {
    pthread_rwlock_destroy(&server_state_thread_check_lock);
    pthread_rwlockattr_destroy(&write_prefer_attr);
    pthread_mutex_destroy(&g_sm_info.lock);
    pthread_mutex_destroy(&preferred_srv_lock);
    pthread_mutex_destroy(&clust_srv_lock);
}
