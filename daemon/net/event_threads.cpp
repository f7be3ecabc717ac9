// The layer's threads: event threads (one event base each, running every
// connection assigned to them) and the server-state thread (the daemon's
// server-state job in a loop while resumed). A worker's mutex guards its
// flags; an EventThread's `exited` is set last by its clean-up.
#include <event2/event.h>
#include <time.h>

#include "log.h"
#include "net_internal.h"

namespace {

void conn_processing_function(WorkerJob *job) {
    auto *th = static_cast<EventThread *>(job->arg);
    LOG_DBG("Server Job function - for thread : [%u]", static_cast<unsigned>(th->worker->index));
    pthread_mutex_lock(&th->worker->mutex);
    int stop = th->worker->stop;
    pthread_mutex_unlock(&th->worker->mutex);
    if (stop) return;
    event_base_loop(th->evbase, EVLOOP_NO_EXIT_ON_EMPTY);
}

void conn_processing_thread_cleanup(WorkerJob *job) {
    auto *th = static_cast<EventThread *>(job->arg);
    // Run what is still queued (deferred callbacks, bufferevent finalizers)
    // so released bufferevents are really freed with the base.
    for (int i = 0; i < 4; ++i) event_base_loop(th->evbase, EVLOOP_NONBLOCK);
    event_base_free(th->evbase);
    LOG_DBG("Server Job function exiting");
    th->exited.store(1, std::memory_order_release);
}

// A suspended job loop stays awake for a short grace before it gives the
// thread back to its condition variable: at a request at a time the
// outstanding count returns to 0 after every answer, and a resume of a
// thread that waits costs the request a wake-up. Meanwhile it looks for a
// resume every millisecond, not every 100 µs, so it takes little CPU from
// the event threads.
constexpr int kIdleGracePauses = 10;  // 10 ms
constexpr timespec kJobPause = {0, 100 * 1000};
constexpr timespec kIdlePause = {0, 1000 * 1000};

void server_state_handler(WorkerJob *job) {
    auto *th = static_cast<EventThread *>(job->arg);
    Worker *w = th->worker;
    for (int idle = 0;;) {
        pthread_mutex_lock(&w->mutex);
        bool stop = w->stop, suspended = w->suspended;
        pthread_mutex_unlock(&w->mutex);
        if (stop) return;
        if (!suspended) {
            idle = 0;
            // Called without the worker mutex: the job takes the daemon's
            // locks, under which suspend and resume are called.
            initConfig.callbacks.server_state_timeout();
        } else if (++idle > kIdleGracePauses) {
            return;
        }
        nanosleep(idle ? &kIdlePause : &kJobPause, nullptr);
    }
}

void server_state_thread_cleanup(WorkerJob *job) {
    auto *th = static_cast<EventThread *>(job->arg);
    LOG_INF("Exiting server state check thread");
    th->exited.store(1, std::memory_order_release);
}

void break_loop_cb(evutil_socket_t, short, void *arg) {
    event_base_loopbreak(static_cast<event_base *>(arg));
}

void notify_worker(Worker *w) {
    pthread_mutex_lock(&w->mutex);
    if (!w->suspended) {
        w->notify = 1;
        pthread_cond_signal(&w->cond);
    }
    pthread_mutex_unlock(&w->mutex);
}

}  // namespace

EventThread *createEventThread(Worker *worker, bool add_to_pool) {
    auto *th = static_cast<EventThread *>(M_allocz(sizeof(EventThread)));
    if (!th) net_assert_fail(6, "th == NULL");
    auto *job = static_cast<WorkerJob *>(M_allocz(sizeof(WorkerJob)));
    if (!job) {
        LOG_ERR("Memory allocation failed");
        net_assert_fail(7, "worker->notifiedJob == NULL");
    }
    th->rsrc.kinds = RSRC_THREAD;
    job->arg = th;
    if (add_to_pool) {
        if (lb_addResource(-1, -1, &threadPool, th, false, false) == nullptr)
            net_assert_fail(8,
                            "(addRsrcToLbPool (-1, -1, th, &threadPool, false, false, false) "
                            "== NULL)");
        th->in_pool = 1;
    }
    th->worker = worker;
    pthread_mutex_lock(&worker->mutex);
    worker->notifiedJob = job;
    pthread_mutex_unlock(&worker->mutex);
    link_sysResource(&th->rsrc);
    initlb(&th->pool);
    return th;
}

void start_layer_threads() {
    bool first = true;
    // Newest first: the first worker met has the highest index and becomes
    // the server-state thread; pushing the others at the pool's head leaves
    // threadPool in index order.
    for (Worker *w = workqueue; w; w = w->next) {
        EventThread *th = createEventThread(w, !first);
        WorkerJob *job = w->notifiedJob;
        pthread_mutex_lock(&w->mutex);
        if (first) {
            serverStateHandlerTh = th;
            w->suspended = 1;
            job->fn = server_state_handler;
            job->cleanup = server_state_thread_cleanup;
        } else {
            th->evbase = event_base_new();
            if (!th->evbase) net_assert_fail(9, "th->evbase == NULL");
            job->fn = conn_processing_function;
            job->cleanup = conn_processing_thread_cleanup;
        }
        pthread_mutex_unlock(&w->mutex);
        first = false;
        notify_worker(w);
        LOG_DBG("Started worker thread [%lu]", static_cast<unsigned long>(w->thread));
    }
}

void stop_event_thread(EventThread *th) {
    Worker *w = th->worker;
    if (!w) return;
    // Queue the break inside the loop first: a break issued before the loop
    // starts would be lost, and the base is freed only once `stop` is seen.
    if (th->evbase && th->exited.load(std::memory_order_acquire) == 0)
        event_base_once(th->evbase, -1, EV_TIMEOUT, break_loop_cb, th->evbase, nullptr);
    pthread_mutex_lock(&w->mutex);
    w->stop = 1;
    w->notify = 1;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mutex);
    if (th->in_pool) {
        lb_remResource(-1, &threadPool, th, false, false);
        th->in_pool = 0;
    }
    if (w->index == th_worker_id) return;  // an assertion on this very thread
    const timespec spin = {0, 100 * 1000};
    while (th->exited.load(std::memory_order_acquire) == 0) nanosleep(&spin, nullptr);
}

void suspend_server_state_check_thread() {
    EventThread *th = serverStateHandlerTh;
    if (!th) return;
    pthread_mutex_lock(&th->worker->mutex);
    th->worker->suspended = 1;
    pthread_mutex_unlock(&th->worker->mutex);
}

void resume_server_state_check_thread() {
    EventThread *th = serverStateHandlerTh;
    if (!th) return;
    pthread_mutex_lock(&th->worker->mutex);
    th->worker->notify = 1;
    th->worker->suspended = 0;
    pthread_cond_signal(&th->worker->cond);
    pthread_mutex_unlock(&th->worker->mutex);
}
