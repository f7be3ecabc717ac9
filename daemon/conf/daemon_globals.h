/* Process-wide state that start-up creates before any other thread runs:
 * the signal bits, the start time, the cluster info path and the global
 * locks. Lock order: clust_conf_lock, clust_srv_lock, preferred_srv_lock,
 * then a server's own mutex. */
#ifndef AW_DAEMON_GLOBALS_H
#define AW_DAEMON_GLOBALS_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

/* Bit 1 << n is set when signal n arrives; the periodic callbacks read and
 * clear it. Lock-free, so the signal handler may set it. */
extern std::atomic<uint32_t> gSignal;

extern struct timespec client_start_time; /* monotonic */
extern char cluster_info_file[256];       /* "<work directory>/cluster.info" */

extern pthread_mutex_t clust_srv_lock;     /* guards the server list; recursive */
extern pthread_mutex_t preferred_srv_lock; /* guards the preferred server choice */
extern pthread_rwlockattr_t write_prefer_attr;
extern pthread_rwlock_t server_state_thread_check_lock; /* writer-preferring */

/* Secure Machine state shared by the intake and the periodic duty. */
struct SmInfo {
    pthread_mutex_t lock;
    uint32_t sm_app_connected;  /* an SM-capable application exists */
    uint32_t sm_op_in_progress; /* a handshake or clean-up runs */
    uint8_t sm_cleanup_pending; /* the daemon must end every conversation */
};
extern SmInfo g_sm_info;

/* Creates the locks above (main thread, before the connection layer). */
int init_global_locks(void);
void destroy_global_locks(void);

#endif
