// A scripted stand-in for the SDK behind the test-run harness: the type's
// four functions, the collect call, the thread release and the report
// loop's sleep. Statuses follow a pattern; each round of the report loop
// grants every worker `per_round` more operations (blocking: run calls;
// non-blocking: completions), and the sleep returns once they are done, so
// each rate line's figures are exact. Non-blocking requests are kept per
// thread as the SDK keeps them, with the slot's buffer that the answer is
// written into.
#ifndef PERFTOOL_TEST_SCRIPTED_OPS_H
#define PERFTOOL_TEST_SCRIPTED_OPS_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "perf_records.h"
#include "worker_loops.h"

namespace perftest {

struct Scenario {
    std::vector<StatusCode> pattern{0};
    uint32_t per_round = 0;  // 0: no limit
    uint32_t workers = 1;
    bool no_run = false;
    int init_fails = -2;  // worker index whose init fails, -1 all, -2 none
    // Non-blocking: requests complete only once the run is stopping.
    bool complete_when_stopping = false;
    // Non-blocking: a round also ends once this many requests are in flight.
    uint32_t in_flight_target = 0;
    // Non-blocking: the status of the collect call itself from this
    // collect on (counted over all workers); 0: never.
    uint32_t collect_fails_at = 0;
    StatusCode collect_status = 0;
    // Blocking: how long each run call takes.
    std::chrono::milliseconds run_takes{0};
};

class ScriptedSdk {
  public:
    static ScriptedSdk &get() {
        static ScriptedSdk s;
        return s;
    }

    void reset(const Scenario &s) {
        std::lock_guard<std::mutex> l(m_);
        sc_ = s;
        granted_ = 0;
        done_ = 0;
        collects_ = 0;
        finalized_ = verified_ = unregistered_ = run_calls_ = 0;
        pending_at_finalize_ = 0;
        pending_.clear();
        thread_done_.clear();
        uncounted_.clear();
        next_id_ = 1;
    }

    perftool::HarnessSeam seam() {
        return {get_ops, collect, unregister, sleep_until, pthread_create};
    }

    // Counters the tests read after the run.
    int finalized() const { return finalized_; }
    int verified() const { return verified_; }
    int unregistered() const { return unregistered_; }
    int run_calls() const { return run_calls_; }
    int pending_at_finalize() const { return pending_at_finalize_; }

  private:
    struct Request {
        uint8_t *buffer;
        uint32_t length;
    };
    struct WorkerState {
        uint64_t done = 0;       // run calls (blocking) or completions (non-blocking)
        bool unsettled = false;  // the last operation's result is not yet counted
    };

    StatusCode status_of(uint64_t k) const { return sc_.pattern[k % sc_.pattern.size()]; }

    bool may_go(const WorkerState &w) const { return sc_.per_round == 0 || w.done < granted_; }

    static void get_ops(uint32_t, perftool::TestOps *ops) {
        ScriptedSdk &s = get();
        *ops = {};
        if (s.sc_.no_run) return;
        *ops = {init, run, finalize, verify};
    }

    static int init(perftool::TestThreadCtx *t) {
        ScriptedSdk &s = get();
        if (s.sc_.init_fails == -1 || s.sc_.init_fails == static_cast<int>(t->index)) return 1;
        t->state = new WorkerState;
        if (t->non_blocking) {
            t->output_count = 1;
            t->output_lengths[0] = 16;
            if (perftool::init_request_ids(t)) return 1;
        }
        return 0;
    }

    static StatusCode run(perftool::TestThreadCtx *t, uint32_t nb, uint32_t *id) {
        ScriptedSdk &s = get();
        auto *w = static_cast<WorkerState *>(t->state);
        std::unique_lock<std::mutex> l(s.m_);
        // The worker is back: the harness has counted its last operation.
        if (w->unsettled) {
            w->unsettled = false;
            ++s.done_;
            s.cv_.notify_all();
        }
        ++s.run_calls_;
        if (nb) {
            *id = s.next_id_++;
            s.pending_[pthread_self()][*id] = Request{t->outputs[0], t->output_lengths[0]};
            return perftool::kPending;
        }
        // The stop is a plain flag, not a notification: look again often.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!s.may_go(*w) && !perftool::stopping() &&
               std::chrono::steady_clock::now() < deadline)
            s.cv_.wait_for(l, std::chrono::milliseconds(5));
        if (!s.may_go(*w)) return 187;
        StatusCode rc = s.status_of(w->done++);
        if (s.sc_.run_takes.count()) {
            l.unlock();
            std::this_thread::sleep_for(s.sc_.run_takes);
            l.lock();
        }
        w->unsettled = true;
        return rc;
    }

    static void finalize(perftool::TestThreadCtx *t) {
        ScriptedSdk &s = get();
        {
            std::lock_guard<std::mutex> l(s.m_);
            ++s.finalized_;
            auto it = s.pending_.find(pthread_self());
            if (it != s.pending_.end() && !it->second.empty()) ++s.pending_at_finalize_;
            s.cv_.notify_all();
        }
        if (t->non_blocking) perftool::free_request_ids(t);
        delete static_cast<WorkerState *>(t->state);
        t->state = nullptr;
    }

    static void verify(perftool::TestThreadCtx *, uint8_t **, const uint32_t *) {
        std::lock_guard<std::mutex> l(get().m_);
        ++get().verified_;
    }

    static StatusCode collect(uint32_t, ResultEntry *entries, uint32_t byte_len,
                              uint32_t *completed) {
        ScriptedSdk &s = get();
        std::lock_guard<std::mutex> l(s.m_);
        // The worker is back: the harness has counted what it collected last.
        s.done_ += std::exchange(s.uncounted_[pthread_self()], 0);
        s.cv_.notify_all();
        ++s.collects_;
        if (s.sc_.collect_fails_at && s.collects_ >= s.sc_.collect_fails_at)
            return s.sc_.collect_status;
        auto &mine = s.pending_[pthread_self()];
        *completed = 0;
        for (uint32_t i = 0; i < byte_len / sizeof(ResultEntry); ++i) {
            auto it = mine.find(entries[i].request_id);
            if (it == mine.end()) {
                entries[i].status = 0x40000047;
                continue;
            }
            const bool stopping = perftool::stopping();
            if ((s.sc_.complete_when_stopping && !stopping) ||
                (!stopping && s.sc_.per_round && s.done_of_thread() >= s.granted_)) {
                entries[i].status = perftool::kPending;
                continue;
            }
            // The answer lands in the slot's buffer, as the SDK writes it.
            std::memset(it->second.buffer, 0x5A, it->second.length);
            entries[i].status = s.status_of(s.thread_done_[pthread_self()]++);
            ++s.uncounted_[pthread_self()];
            if (entries[i].status == 0) ++*completed;
            mine.erase(it);
        }
        s.cv_.notify_all();
        return 0;
    }

    uint64_t done_of_thread() { return thread_done_[pthread_self()]; }
    size_t in_flight() const {
        size_t n = 0;
        for (const auto &[thread, requests] : pending_) n += requests.size();
        return n;
    }

    static void unregister() {
        ScriptedSdk &s = get();
        std::lock_guard<std::mutex> l(s.m_);
        ++s.unregistered_;
        s.pending_.erase(pthread_self());
        s.thread_done_.erase(pthread_self());
    }

    // One round: every worker may do `per_round` more operations; returns
    // once they are done or the run stops (every way a worker ends early
    // stops the run).
    static void sleep_until(const timespec &) {
        ScriptedSdk &s = get();
        std::unique_lock<std::mutex> l(s.m_);
        if (s.sc_.per_round) s.granted_ += s.sc_.per_round;
        s.cv_.notify_all();
        const uint64_t target = s.granted_ * s.sc_.workers;
        s.cv_.wait_for(l, std::chrono::seconds(60), [&] {
            return perftool::stopping() || (s.sc_.per_round && s.done_ >= target) ||
                   (s.sc_.in_flight_target && s.in_flight() >= s.sc_.in_flight_target);
        });
    }

    std::mutex m_;
    std::condition_variable cv_;
    Scenario sc_;
    uint64_t granted_ = 0, done_ = 0;
    uint32_t collects_ = 0;
    int finalized_ = 0, verified_ = 0, unregistered_ = 0, run_calls_ = 0;
    int pending_at_finalize_ = 0;
    uint32_t next_id_ = 1;
    std::map<pthread_t, std::map<uint32_t, Request>> pending_;
    std::map<pthread_t, uint64_t> thread_done_;
    std::map<pthread_t, uint64_t> uncounted_;  // completions the worker has not walked yet
};

}  // namespace perftest

#endif
