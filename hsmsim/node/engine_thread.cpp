/*
 * Runs queued jobs one at a time, in order, on a single thread started by the first job, then
 * posts the callback with its key to the loop unless stopped first.
 */
#include "engine_thread.h"

namespace hsmsim {

void EngineThread::run(std::function<PKey()> work, std::chrono::milliseconds at_least,
                       std::function<void(PKey)> done) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(Job{std::move(work), at_least, std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { main(); });
    cv_.notify_all();
}

void EngineThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        jobs_.clear();
        cv_.notify_all();
    }
    // Joined with mu_ released, since main() must retake it after a job to see stopping_ and
    // return.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;  // a node started again computes again
}

void EngineThread::main() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        auto until = std::chrono::steady_clock::now() + job.at_least;
        lock.unlock();
        PKey key = job.work();
        lock.lock();
        // The minimum counts from before the work: 50 ms of work with at_least 200 waits 150 more.
        // A stop drops the finished key and its callback.
        if (cv_.wait_until(lock, until, [this] { return stopping_; })) return;
        loop_.post([done = std::move(job.done), key = std::move(key)] { done(key); });
    }
}

}  // namespace hsmsim
