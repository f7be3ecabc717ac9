// The wrapped lock functions and their pause points. The wrappers run inside
// every lock of the program, so they only read atomics and sleep: nothing
// here may take a lock itself.
#include "lock_pause.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t *m);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t *l);
int __wrap_pthread_mutex_lock(pthread_mutex_t *m);
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t *l);
}

namespace awtest {
namespace {

enum Stage : int { kFree = 0, kClaimed = 1, kArmed = 2, kPaused = 3, kResumed = 4 };

struct Point {
    std::atomic<int> stage{kFree};
    std::atomic<const void *> lock{nullptr};
    pthread_t thread{};
};

constexpr int kPoints = 4;
Point points[kPoints];
std::atomic<int> armed{0};

void nap_ms(long ms) {
    timespec t{0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// After a pause the lock's first byte is read here, in instrumented code: a
// lock freed while its thread stood still is then reported by the address
// sanitizer instead of being handed to the library (which may spin on it).
void maybe_pause(const void *lock) {
    if (armed.load(std::memory_order_acquire) == 0) return;
    for (Point &p : points) {
        if (p.stage.load(std::memory_order_acquire) != kArmed || p.lock.load() != lock ||
            !pthread_equal(p.thread, pthread_self()))
            continue;
        int expected = kArmed;
        if (!p.stage.compare_exchange_strong(expected, kPaused)) continue;
        while (p.stage.load(std::memory_order_acquire) != kResumed) nap_ms(1);
        p.lock.store(nullptr);
        armed.fetch_sub(1);
        p.stage.store(kFree, std::memory_order_release);
        (void)*static_cast<const volatile unsigned char *>(lock);
        return;
    }
}

}  // namespace

int pause_before_lock(const void *lock) {
    for (int i = 0; i < kPoints; ++i) {
        int expected = kFree;
        if (!points[i].stage.compare_exchange_strong(expected, kClaimed)) continue;
        points[i].thread = pthread_self();
        points[i].lock.store(lock);
        armed.fetch_add(1);
        points[i].stage.store(kArmed, std::memory_order_release);
        return i;
    }
    return -1;
}

bool wait_paused(int id) {
    if (id < 0 || id >= kPoints) return false;
    for (int waited = 0; waited < 10000; ++waited) {
        if (points[id].stage.load(std::memory_order_acquire) == kPaused) return true;
        nap_ms(1);
    }
    return false;
}

void resume(int id) {
    if (id < 0 || id >= kPoints) return;
    Point &p = points[id];
    int expected = kArmed;
    if (p.stage.compare_exchange_strong(expected, kClaimed)) {  // never reached
        p.lock.store(nullptr);
        armed.fetch_sub(1);
        p.stage.store(kFree, std::memory_order_release);
        return;
    }
    if (expected == kPaused) p.stage.store(kResumed, std::memory_order_release);
}

}  // namespace awtest

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t *m) {
    awtest::maybe_pause(m);
    return __real_pthread_mutex_lock(m);
}

extern "C" int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t *l) {
    awtest::maybe_pause(l);
    return __real_pthread_rwlock_wrlock(l);
}
