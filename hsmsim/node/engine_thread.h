// A node's crypto engine: one thread that makes the keys a command hands
// off, one at a time in the order given, while the node's loop thread goes
// on reading and answering (pings above all). Each result goes back to the
// loop thread with post().
#ifndef HSMSIM_ENGINE_THREAD_H
#define HSMSIM_ENGINE_THREAD_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "event_loop.h"
#include "key_object.h"

namespace hsmsim {

class EngineThread {
  public:
    explicit EngineThread(EventLoop &loop) : loop_(loop) {}
    ~EngineThread() { stop(); }
    EngineThread(const EngineThread &) = delete;
    EngineThread &operator=(const EngineThread &) = delete;

    // Makes `work`'s key, taking at least `at_least` (a slow engine), then
    // runs `done` with it on the loop thread. The thread starts on first use.
    void run(std::function<PKey()> work, std::chrono::milliseconds at_least,
             std::function<void(PKey)> done);
    // Drops the jobs not started, cuts a slow engine's wait short and joins
    // the thread; before the loop stops, so no result is posted to a dead
    // loop. Idempotent; the engine works again after it.
    void stop();

  private:
    struct Job {
        std::function<PKey()> work;
        std::chrono::milliseconds at_least;
        std::function<void(PKey)> done;
    };
    void main();

    EventLoop &loop_;
    std::mutex mu_;  // guards jobs_ and stopping_
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace hsmsim

#endif
