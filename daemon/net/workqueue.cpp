// Worker threads of the connection layer; see workqueue.h.
#include "workqueue.h"

#include <cstdio>
#include <cstdlib>

thread_local int th_worker_id = -1;

namespace {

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

}  // namespace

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
    *list = made;
    for (Worker *w = made; w; w = w->next) {
        if (pthread_create(&w->thread, nullptr, worker_function, w) != 0) {
            perror("Failed to start all worker threads");
            return 1;
        }
    }
    return 0;
}

void workqueue_shutdown(Worker **list) {
    for (Worker *w = *list; w; w = w->next) pthread_join(w->thread, nullptr);
    free_workers(*list);
    *list = nullptr;
}
