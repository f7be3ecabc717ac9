/* The work queue: one plain thread per Worker that waits on its condition
 * variable until `notify` is set and then runs the job it was given. A
 * worker's mutex guards its `stop`, `notify`, `suspended` and `notifiedJob`. */
#ifndef AW_NET_WORKQUEUE_H
#define AW_NET_WORKQUEUE_H

#include <pthread.h>

#include <cstdint>

struct WorkerJob;

struct Worker {
    Worker *next; /* the list `workqueue`, newest first */
    pthread_t thread;
    int32_t index; /* creation order from 0; the thread's th_worker_id */
    int32_t stop;
    uint8_t notify;
    uint8_t suspended;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    WorkerJob *notifiedJob;
};

struct WorkerJob {
    void (*fn)(WorkerJob *job);      /* run each time the worker is notified */
    void (*cleanup)(WorkerJob *job); /* run once when the worker stops */
    void *arg;                       /* the thread's EventThread */
};

/* Index of the calling thread: 0 to workers - 1 on event threads, `workers`
 * on the server-state thread, -1 elsewhere. */
extern thread_local int th_worker_id;

/* Starts max(count, 1) workers pushed at the head of *list. 0, or 1 after
 * printing why; on failure nothing is left: the threads started so far are
 * stopped and joined, every record is freed and *list is untouched. */
int workqueue_init(Worker **list, int count);

/* The call that starts a worker thread: pthread_create, unless a test
 * replaces it (NULL restores it) before workqueue_init runs. */
typedef int (*WorkqueueThreadStart)(pthread_t *thread, const pthread_attr_t *attr,
                                    void *(*fn)(void *), void *arg);
void workqueue_set_thread_start(WorkqueueThreadStart start);

/* Joins every worker thread (each must have been told to stop), then frees
 * the records. */
void workqueue_shutdown(Worker **list);

#endif
