/* A C application of the client build against the fake daemon: it
 * registers, sends blocking and non-blocking requests from 8 threads, each
 * checking its own answers, and finalises. Exit status 0 when every answer
 * was right. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fake_daemon_c.h"
#include "zym2_api.h"
#include "zym2_client.h"

#define THREADS 8
#define REQUESTS 150

static uint32_t g_handle;

static void fill(ApiRequest *req, const char *text, uint8_t *out) {
    memset(req, 0, sizeof *req);
    req->opcode = 0x41;
    req->req_class = 4;
    req->sess_handle = g_handle & 0x3fffffff;
    req->timeout_s = 10;
    req->n_in = 1;
    req->in_ptr[0] = (void *)text;
    req->in_size[0] = (uint32_t)strlen(text);
    req->n_out = 1;
    req->out_ptr[0] = out;
    req->out_size[0] = (uint32_t)strlen(text);
}

/* Every third request is non-blocking and completed by polling. */
static void *worker(void *arg) {
    int t = (int)(intptr_t)arg;
    intptr_t failed = 0;
    for (int i = 0; i < REQUESTS; ++i) {
        char text[64];
        uint8_t out[64] = {0};
        ApiRequest req;
        snprintf(text, sizeof text, "thread %d request %d", t, i);
        fill(&req, text, out);
        int nonblocking = i % 3 == 0;
        StatusCode rc = kxm_amberward_cli_send_daemon(&req, CALL_REQUEST, nonblocking, NULL, NULL);
        StatusCode st = req.status;
        while (rc == 0 && nonblocking && st == ZYM2_ERR_REQUEST_PENDING)
            st = Zym2CheckForCompletionCommon(req.req_id);
        if (rc != 0 || st != 0 || memcmp(out, text, strlen(text)) != 0) {
            printf("thread %d request %d: rc 0x%x status 0x%x\n", t, i, rc, st);
            ++failed;
        }
    }
    kxm_amberward_cli_unregister_thread();
    return (void *)failed;
}

int main(void) {
    FakeDaemonC *daemon = fake_daemon_c_start(1);
    if (!daemon) return 2;
    int result = 1;
    StatusCode rc = Zym2Initialize3(0, 0, "PARTITION_1", &g_handle);
    if (rc != 0) {
        printf("Zym2Initialize3 gave 0x%x\n", rc);
        goto out;
    }
    pthread_t threads[THREADS];
    for (int t = 0; t < THREADS; ++t)
        pthread_create(&threads[t], NULL, worker, (void *)(intptr_t)t);
    intptr_t failed = 0;
    for (int t = 0; t < THREADS; ++t) {
        void *r;
        pthread_join(threads[t], &r);
        failed += (intptr_t)r;
    }
    rc = Zym2Shutdown2(g_handle);
    /* The registering thread's connection and one per worker thread. */
    unsigned accepted = fake_daemon_c_accepted(daemon);
    printf("%ld failed, finalise 0x%x, %u connections\n", (long)failed, rc, accepted);
    result = failed == 0 && rc == 0 && accepted == THREADS + 1 ? 0 : 1;
out:
    fake_daemon_c_stop(daemon);
    return result;
}
