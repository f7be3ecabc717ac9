// One libevent loop on its own thread. Other threads hand it work with
// post() and after(); everything that touches the loop's events runs on the
// loop thread. The owner calls stop() before it frees what the loop uses.
#ifndef HSMSIM_EVENT_LOOP_H
#define HSMSIM_EVENT_LOOP_H

#include <event2/event.h>

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hsmsim {

class EventLoop {
  public:
    EventLoop() = default;
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Makes the base (callers then add their events) without running it.
    bool init(std::string *err);
    // Runs the loop on a new thread; `on_exit` runs on that thread once the
    // loop has ended, to free the owner's events.
    void run(std::function<void()> on_exit);
    // Ends the loop and joins its thread. Idempotent.
    void stop();

    event_base *base() const { return base_; }
    bool in_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs `fn` soon on the loop thread. Safe from any thread.
    void post(std::function<void()> fn);
    // Runs `fn` on the loop thread after `delay`. Safe from any thread.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);

  private:
    struct Timer {
        event *ev = nullptr;
        std::function<void()> fn;
        EventLoop *loop = nullptr;
    };
    static void on_wake(evutil_socket_t, short, void *arg);
    static void on_timer(evutil_socket_t, short, void *arg);
    void add_timer(std::chrono::milliseconds delay, std::function<void()> fn);

    event_base *base_ = nullptr;
    event *wake_ = nullptr;
    std::thread thread_;
    std::mutex mu_;  // guards posted_
    std::vector<std::function<void()>> posted_;
    std::list<Timer> timers_;  // loop thread only
};

}  // namespace hsmsim

#endif
