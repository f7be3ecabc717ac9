// libevent loop thread with a cross-thread work queue and one-shot timers.
// Timers live in a list owned by the loop thread; leftovers are freed after
// the thread has ended.
#include "event_loop.h"

#include <event2/thread.h>
#include <signal.h>

namespace hsmsim {

EventLoop::~EventLoop() {
    stop();
    for (Timer &t : timers_) event_free(t.ev);
    timers_.clear();
    if (wake_) event_free(wake_);
    if (base_) event_base_free(base_);
}

bool EventLoop::init(std::string *err) {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { evthread_use_pthreads(); });
    // Answer delays are what timing tests measure: libevent's default
    // coarse clock lags by up to a scheduler tick and fires timers early.
    event_config *cfg = event_config_new();
    if (cfg) {
        event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
        base_ = event_base_new_with_config(cfg);
        event_config_free(cfg);
    }
    if (base_) wake_ = event_new(base_, -1, 0, &EventLoop::on_wake, this);
    if (!base_ || !wake_) {
        *err = "cannot create the event loop";
        return false;
    }
    return true;
}

void EventLoop::run(std::function<void()> on_exit) {
    thread_ = std::thread([this, on_exit = std::move(on_exit)] {
        // A write to a peer that is gone must fail with EPIPE here, not kill
        // the process that hosts the simulator.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
        on_exit();
    });
}

void EventLoop::stop() {
    if (!thread_.joinable()) return;
    event_base_loopexit(base_, nullptr);
    thread_.join();
}

void EventLoop::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        posted_.push_back(std::move(fn));
    }
    event_active(wake_, 0, 0);
}

void EventLoop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (in_loop_thread()) {
        add_timer(delay, std::move(fn));
        return;
    }
    post([this, delay, fn = std::move(fn)]() mutable { add_timer(delay, std::move(fn)); });
}

void EventLoop::add_timer(std::chrono::milliseconds delay, std::function<void()> fn) {
    timers_.push_back(Timer{nullptr, std::move(fn), this});
    Timer &t = timers_.back();
    t.ev = event_new(base_, -1, 0, &EventLoop::on_timer, &t);
    timeval tv{static_cast<time_t>(delay.count() / 1000),
               static_cast<suseconds_t>((delay.count() % 1000) * 1000)};
    // The loop's cached time is from when this iteration woke; counted from
    // it, a delay set after slow work would fire that much early.
    event_base_update_cache_time(base_);
    event_add(t.ev, &tv);
}

void EventLoop::on_wake(evutil_socket_t, short, void *arg) {
    auto *self = static_cast<EventLoop *>(arg);
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        work.swap(self->posted_);
    }
    for (auto &fn : work) fn();
}

void EventLoop::on_timer(evutil_socket_t, short, void *arg) {
    auto *t = static_cast<Timer *>(arg);
    EventLoop *self = t->loop;
    std::function<void()> fn = std::move(t->fn);
    for (auto it = self->timers_.begin(); it != self->timers_.end(); ++it) {
        if (&*it == t) {
            event_free(it->ev);
            self->timers_.erase(it);
            break;
        }
    }
    fn();
}

}  // namespace hsmsim
