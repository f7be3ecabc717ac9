// The non-blocking worker: submits while a request slot is free, collects
// the oldest requests in flight (at most 30) with one call, and after the
// stop keeps collecting until nothing is in flight. A slot's buffers are
// the SDK's destination for its answer, so they are freed only once no
// request of the slot can still be answered: after the drain, or after the
// thread's SDK connection (and with it every pending record) is gone.
#include <cstring>

#include "perf_settings.h"
#include "perf_util.h"
#include "worker_loops.h"

namespace perftool {

namespace {

// Free slots (a stack) and slots in flight (a queue, oldest first).
struct SlotLists {
    RequestSlot *free = nullptr;
    RequestSlot *head = nullptr;
    RequestSlot *tail = nullptr;

    void push_free(RequestSlot *s) {
        s->next = free;
        free = s;
    }
    RequestSlot *pop_free() {
        RequestSlot *s = free;
        free = s->next;
        s->next = nullptr;
        return s;
    }
    void append(RequestSlot *s) {
        s->next = nullptr;
        if (tail)
            tail->next = s;
        else
            head = s;
        tail = s;
    }
};

enum class Ending { Stopped, FatalStatus, CollectFailed };

struct Loop {
    TestThreadCtx *t;
    TestOps ops;
    SlotLists lists;
    Ending ending = Ending::Stopped;
    ResultEntry entries[kSlotsPerWorker];

    bool counting() const { return ending == Ending::Stopped; }

    void fatal(Ending why) {
        if (ending == Ending::Stopped) ending = why;
        stop_run();
    }

    void succeeded(RequestSlot *s) {
        if (!counting()) return;
        t->successes.fetch_add(1, std::memory_order_relaxed);
        if (ops.verify) ops.verify(t, s->outputs, t->output_lengths);
    }

    void submit() {
        while (lists.free && !stopping()) {
            RequestSlot *s = lists.free;
            t->outputs = s->outputs;
            s->request_id = 0;
            StatusCode rc = ops.run(t, 1, &s->request_id);
            if (rc == kPending) {
                lists.append(lists.pop_free());
            } else if (rc == 0) {
                s->request_id = 0;
                succeeded(s);
            } else if (check_return_value(rc, 1) == 0) {
                t->rejections.fetch_add(1, std::memory_order_relaxed);
            } else {
                fatal(Ending::FatalStatus);
            }
        }
    }

    // One collect over the oldest requests in flight; false when the call
    // itself failed.
    bool poll() {
        uint32_t n = 0;
        for (RequestSlot *s = lists.head; s && n < kSlotsPerWorker; s = s->next)
            entries[n++] = ResultEntry{s->request_id, kPending, 0};
        uint32_t completed = 0;
        StatusCode rc = seam().collect(settings().dev_id, entries,
                                       static_cast<uint32_t>(sizeof(ResultEntry)) * n, &completed);
        if (check_return_value(rc, 1) != 0) {
            say("Zym2GetAllResults operation return %d:%s \n", static_cast<int>(rc),
                Zym2ResultAsString(rc));
            fatal(Ending::CollectFailed);
            return false;
        }
        walk(n);
        return true;
    }

    void walk(uint32_t n) {
        RequestSlot *prev = nullptr, *s = lists.head;
        for (uint32_t i = 0; i < n && s; ++i) {
            RequestSlot *next = s->next;
            const StatusCode status = entries[i].status;
            if (status == kPending || status == 11) {
                prev = s;
                s = next;
                continue;
            }
            if (status == 0) {
                succeeded(s);
            } else if (check_return_value(status, 1) == 0) {
                if (counting()) t->rejections.fetch_add(1, std::memory_order_relaxed);
            } else {
                say("current operation return %s\n", Zym2ResultAsString(status));
                fatal(Ending::FatalStatus);
            }
            if (prev)
                prev->next = next;
            else
                lists.head = next;
            if (lists.tail == s) lists.tail = prev;
            lists.push_free(s);
            s = next;
        }
    }
};

}  // namespace

StatusCode non_blocking_thread(TestThreadCtx *t) {
    RequestSlot slots[kSlotsPerWorker];
    Loop loop{t, {}, {}, Ending::Stopped, {}};
    t->request_slots = slots;
    seam().get_ops(t->type, &loop.ops);
    bool ready = loop.ops.run != nullptr;
    if (!ready || (loop.ops.init && loop.ops.init(t) != 0)) {
        line("unable to initialize operation ");
        stop_run();
        sync_barrier().wait();
        t->finished.store(1, std::memory_order_release);
        seam().unregister_thread();
        t->request_slots = nullptr;
        return 1;
    }
    for (int i = kSlotsPerWorker - 1; i >= 0; --i) loop.lists.push_free(&slots[i]);
    sync_barrier().wait();
    bool collected = true;
    while (collected) {
        loop.submit();
        if (!loop.lists.head) {
            if (stopping()) break;
            continue;
        }
        collected = loop.poll();
    }
    // Without a working collect the requests may still be answered into the
    // slots' buffers: the SDK's pending records go with the connection first.
    if (!collected) seam().unregister_thread();
    if (loop.ops.finalize) loop.ops.finalize(t);
    t->finished.store(1, std::memory_order_release);
    if (collected) seam().unregister_thread();
    t->request_slots = nullptr;
    return loop.ending == Ending::Stopped ? 0 : 1;
}

}  // namespace perftool
