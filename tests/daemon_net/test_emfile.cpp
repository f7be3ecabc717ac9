// Running out of file descriptors while accepting: in a child process with a
// low open-file limit, the layer closes its listeners on EMFILE and reopens
// them when a released connection's socket is closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_harness.h"

extern char **environ;

namespace nettest {
namespace {

using namespace std::chrono_literals;

class Emfile : public testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        log_ = dir_.file("child.log");
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string log_text() {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t occurrences(const std::string &needle) {
        std::string log = log_text();
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }
    /* Polls (a file and a port cannot be awaited) until pred holds. */
    bool eventually(const std::function<bool()> &pred) {
        for (auto until = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
            if (pred()) return true;
        return false;
    }

    aw::TempDir dir_{"aw-emfile"};
    std::string log_;
    pid_t pid_ = -1;
    std::vector<int> clients_;
};

TEST_F(Emfile, ListenersCloseOnEmfileAndOneReleaseBringsThemBack) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char *argv[] = {EMFILE_CHILD, log_.c_str(), "4", nullptr};
    ASSERT_EQ(posix_spawn(&pid_, EMFILE_CHILD, &fa, nullptr, const_cast<char **>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    pollfd p = {out[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the child did not start";
    char line[32] = {};
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
    close(out[0]);
    uint16_t port = static_cast<uint16_t>(atoi(line));
    ASSERT_NE(port, 0);

    // Connect until the listener is gone: each accepted connection costs the
    // child one descriptor, and the one it cannot accept closes the listener.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        int fd = connect_tcp(port);
        if (fd >= 0) {
            clients_.push_back(fd);
            eventually([&] {
                return occurrences("New client connection") >= clients_.size() ||
                       occurrences("Got an error 24") > 0;
            });
        } else {
            refused = errno == ECONNREFUSED;
        }
    }
    ASSERT_TRUE(refused) << "the listener stayed open";
    EXPECT_GE(occurrences("Got an error 24 (Too many open files) on the listener"), 1u);
    EXPECT_EQ(occurrences("Listener socket : Disabled on conn"), 1u);
    size_t accepted = occurrences("New client connection");
    ASSERT_GE(accepted, 1u);

    // Releasing one connection brings the listener back, once the released
    // socket is closed (the child keeps that connection's event thread busy
    // for a while at its release): the next client is taken up before the
    // descriptors run out again (the accept after it may find none).
    close(clients_.front());
    clients_.erase(clients_.begin());
    const std::string enabled = "Listener socket : Enabled on conn";
    ASSERT_TRUE(eventually([&] { return occurrences(enabled) == 1; }));
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = connect_tcp(port)) >= 0; }));
    clients_.push_back(fd);
    EXPECT_TRUE(eventually([&] { return occurrences("New client connection") > accepted; }))
        << "the reopened listener accepts";
    std::string log = log_text();
    size_t reopened = log.find(enabled);
    size_t taken = log.find("New client connection", reopened);
    EXPECT_LT(taken, log.find("Got an error 24", reopened))
        << "reopened before a descriptor was free";

    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(occurrences("Recieved signal SIGTERM"), 1u);
}

}  // namespace
}  // namespace nettest
