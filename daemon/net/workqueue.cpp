// Worker threads of the connection layer; see workqueue.h.
#include "workqueue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

thread_local int th_worker_id = -1;

namespace {

WorkqueueThreadStart thread_start = pthread_create;

void *worker_function(void *arg) {
    auto *w = static_cast<Worker *>(arg);
    th_worker_id = w->index;
    WorkerJob *job = nullptr;
    pthread_mutex_lock(&w->mutex);
    for (;;) {
        while (!w->notify) pthread_cond_wait(&w->cond, &w->mutex);
        job = w->notifiedJob;
        w->notify = 0;
        if (job && job->fn) {
            pthread_mutex_unlock(&w->mutex);
            job->fn(job);
            pthread_mutex_lock(&w->mutex);
        }
        if (w->stop) break;
    }
    pthread_mutex_unlock(&w->mutex);
    // Last: the clean-up tells the stopping thread that this record may go.
    if (job && job->cleanup) job->cleanup(job);
    return nullptr;
}

void free_workers(Worker *w) {
    while (w) {
        Worker *next = w->next;
        pthread_mutex_destroy(&w->mutex);
        pthread_cond_destroy(&w->cond);
        free(w);
        w = next;
    }
}

/* Stops and joins the workers of `made` up to (not including) `first_unstarted`. */
void stop_started(Worker *made, Worker *first_unstarted) {
    for (Worker *w = made; w != first_unstarted; w = w->next) {
        pthread_mutex_lock(&w->mutex);
        w->stop = 1;
        w->notify = 1;
        pthread_cond_signal(&w->cond);
        pthread_mutex_unlock(&w->mutex);
        pthread_join(w->thread, nullptr);
    }
}

}  // namespace

void workqueue_set_thread_start(WorkqueueThreadStart start) {
    thread_start = start ? start : pthread_create;
}

int workqueue_init(Worker **list, int count) {
    if (count < 1) count = 1;
    Worker *made = nullptr;
    for (int i = 0; i < count; ++i) {
        auto *w = static_cast<Worker *>(calloc(1, sizeof(Worker)));
        if (!w) {
            perror("Failed to allocate all workers");
            free_workers(made);
            return 1;
        }
        w->index = i;
        pthread_mutex_init(&w->mutex, nullptr);
        pthread_cond_init(&w->cond, nullptr);
        w->next = made;
        made = w;
    }
    // Published only once every thread runs: the caller's clean-up joins
    // the list, and must neither wait for a thread that was never told to
    // stop nor join one that never started.
    for (Worker *w = made; w; w = w->next) {
        int rc = thread_start(&w->thread, nullptr, worker_function, w);
        if (rc != 0) {
            fprintf(stderr, "Failed to start all worker threads: %s\n", strerror(rc));
            stop_started(made, w);
            free_workers(made);
            return 1;
        }
    }
    *list = made;
    return 0;
}

void workqueue_shutdown(Worker **list) {
    for (Worker *w = *list; w; w = w->next) pthread_join(w->thread, nullptr);
    free_workers(*list);
    *list = nullptr;
}
