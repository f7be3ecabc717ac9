// Test helper: another thread that holds some of the SDK's locks, as a
// thread of the application would in the middle of a call, and lets go when
// told or as soon as a thread waits for the first of them. The holder thread
// owns what it locked; the creator only reads the waiting state.
#ifndef LOCK_HOLDER_H
#define LOCK_HOLDER_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// True while some thread waits for `m` (glibc marks a locked mutex that has
// waiters with 2 in its futex word).
inline bool has_waiters(std::mutex &m) {
    return __atomic_load_n(&m.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) > 1;
}

struct HeldLock {
    std::function<void()> lock;
    std::function<void()> unlock;
};

inline HeldLock held(std::mutex &m) {
    return HeldLock{[&m] { m.lock(); }, [&m] { m.unlock(); }};
}

class LockHolder {
  public:
    // Takes `locks` in order on its own thread and returns once they are
    // held. With `watch`, it also lets go when a thread waits for it.
    explicit LockHolder(std::vector<HeldLock> locks, std::mutex *watch = nullptr)
        : locks_(std::move(locks)), watch_(watch), thread_([this] { run(); }) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return holding_; });
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    // Lets go (if it has not yet) and waits for the thread to end.
    void release() {
        {
            std::lock_guard<std::mutex> g(mu_);
            release_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // True when it let go because another thread waited.
    bool let_go_for_a_waiter() const { return let_go_for_waiter_.load(); }

  private:
    void run() {
        for (auto &l : locks_) l.lock();
        std::unique_lock<std::mutex> g(mu_);
        holding_ = true;
        cv_.notify_all();
        while (!release_) {
            if (watch_ && has_waiters(*watch_)) {
                let_go_for_waiter_ = true;
                break;
            }
            cv_.wait_for(g, std::chrono::milliseconds(1));
        }
        g.unlock();
        for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) it->unlock();
    }

    std::vector<HeldLock> locks_;
    std::mutex *watch_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool release_ = false;
    std::atomic<bool> let_go_for_waiter_{false};
    std::thread thread_;
};

#endif
