// The performance tool's pattern for tests: several threads, each with a
// number of non-blocking requests in flight, collected together with
// Zym2GetAllResults until none is pending. The caller issues each request
// and checks its outputs afterwards; failures are counted, not thrown.
#ifndef IN_FLIGHT_H
#define IN_FLIGHT_H

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "zym2_sessions.h"

// issue(thread, i, &request_id) sends request i of a thread non-blocking
// and returns its result; check(thread, i) says whether its outputs are
// right once all of the thread's requests are complete.
inline int run_in_flight(int threads, int in_flight,
                         const std::function<StatusCode(int, int, uint32_t *)> &issue,
                         const std::function<bool(int, int)> &check) {
    constexpr StatusCode kPending = 0x40000080;
    std::atomic<int> failures{0};
    auto worker = [&](int t) {
        std::vector<ResultEntry> open;
        for (int i = 0; i < in_flight; ++i) {
            uint32_t id = 0;
            if (issue(t, i, &id) != kPending) ++failures;
            open.push_back({id, kPending, 0});
        }
        // Each round collects what has arrived; finished entries leave the list.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!open.empty() && std::chrono::steady_clock::now() < until) {
            uint32_t completed = 0;
            auto bytes = static_cast<uint32_t>(open.size() * sizeof(ResultEntry));
            if (Zym2GetAllResults(0, open.data(), bytes, &completed) != 0) ++failures;
            std::vector<ResultEntry> still;
            for (const ResultEntry &e : open) {
                if (e.status == kPending)
                    still.push_back(e);
                else if (e.status != 0)
                    ++failures;
            }
            open.swap(still);
            std::this_thread::yield();
        }
        if (!open.empty()) ++failures;
        for (int i = 0; i < in_flight; ++i)
            if (!check(t, i)) ++failures;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
    for (auto &th : pool) th.join();
    return failures.load();
}

#endif
