// The client transport across processes, against the fake daemon program
// (so that this process has no other threads when it forks): a forked child
// never shares the parent's kept registration connection, and the program
// serves over TCP as well.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "echo_request.h"
#include "sdk_test_env.h"
#include "socket_io.h"
#include "zym2_api.h"
#include "zym2_client.h"

extern char **environ;

namespace {

// The fake daemon program, stopped by closing its standard input.
class DaemonProgram {
  public:
    explicit DaemonProgram(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        args.insert(args.begin(), FAKE_DAEMON_PROGRAM);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, FAKE_DAEMON_PROGRAM, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE *f = fdopen(out[0], "r");
        char line[128] = {};
        if (pid_ > 0 && f && std::fgets(line, sizeof line, f))
            std::sscanf(line, "listening id=%u port=%u", &id_, &port_);
        if (f) std::fclose(f);
    }
    ~DaemonProgram() {
        if (stdin_ >= 0) close(stdin_);
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
    }
    bool ok() const { return pid_ > 0 && id_ != 0; }
    void export_endpoint(bool tcp) const {
        setenv("amberward_daemon_socket_type", tcp ? "TCPSOCKET" : "UNIXSOCKET", 1);
        setenv("amberward_daemon_tcp_port", std::to_string(port_).c_str(), 1);
        setenv("amberward_daemon_id", std::to_string(id_).c_str(), 1);
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    unsigned id_ = 0, port_ = 0;
};

class ProcessTest : public testing::Test {
  protected:
    void TearDown() override { SdkTestEnv::stop_sdk(); }
    SdkTestEnv env_;
};

// Sends `n` echo requests on the calling thread; the number that failed.
int echo_requests(uint32_t handle, const std::string &who, int n) {
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        EchoRequest r(who + " " + std::to_string(i), handle);
        if (r.send() != 0 || r.req.status != 0 ||
            r.answer() != std::string(r.in.begin(), r.in.end()))
            ++failed;
    }
    return failed;
}

TEST_F(ProcessTest, ForkedChildNeverSharesTheKeptRegistrationConnection) {
    DaemonProgram daemon({"--validate"});
    ASSERT_TRUE(daemon.ok());
    daemon.export_endpoint(false);
    ASSERT_EQ(Zym2SDKInit(0, -1), 0u);
    uint32_t handle = 0;
    // The registering thread ends: its connection is kept for the next thread.
    std::thread([&] { ASSERT_EQ(Zym2Initialize2(0, 0, &handle), 0u); }).join();
    ASSERT_NE(handle, 0u);
    transport_set_second_ms(20);  // a crossed answer shows as a quick time-out

    constexpr int kRequests = 200;
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = echo_requests(handle, "child", kRequests);
        // The child inherits the registration but never ends it.
        if (Zym2Shutdown2(handle) != 0) ++failed;
        fflush(stdout);
        _exit(failed > 100 ? 100 : failed);
    }
    int parent_failed = 0;
    std::thread([&] { parent_failed = echo_requests(handle, "parent", kRequests); }).join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "requests that failed in the child";
    EXPECT_EQ(parent_failed, 0);
    transport_set_second_ms(1000);
    // The child's finalisation sent nothing: the application is still registered.
    EXPECT_EQ(Zym2Shutdown2(handle), 0u);
}

// A forked child that stops or restarts the SDK drops the parent's
// connections without waiting for an exchange that runs only in the parent.
TEST_F(ProcessTest, ForkedChildRestartsTheSdkWhileAParentExchangeRuns) {
    struct Case {
        const char *name;
        std::function<bool()> in_child;
    } cases[] = {
        {"cleanup",
         [] {
             Zym2SDKCleanup();
             return true;
         }},
        {"restart",
         [] {
             bool ok = Zym2SDKInit(0, -1) == 0 && echo_requests(0, "child", 3) == 0;
             Zym2SDKCleanup();
             return ok;
         }},
    };
    DaemonProgram daemon({});
    ASSERT_TRUE(daemon.ok());
    daemon.export_endpoint(false);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(Zym2SDKInit(0, -1), 0u);
        ThreadConn *conn = nullptr;
        {
            std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
            ASSERT_EQ(get_thread_info_and_create(&conn), 0u);
        }
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        fflush(stdout);
        conn->mutex.lock();  // as during an exchange of the parent
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char verdict = k.in_child() ? 'y' : 'n';
            (void)!write(done[1], &verdict, 1);
            _exit(0);
        }
        conn->mutex.unlock();
        close(done[1]);
        pollfd p{done[0], POLLIN, 0};
        char verdict = 0;
        bool answered = poll(&p, 1, 30000) == 1 && read(done[0], &verdict, 1) == 1;
        if (!answered) kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(done[0]);
        EXPECT_TRUE(answered) << "the child hung";
        EXPECT_EQ(verdict, 'y');
        EXPECT_EQ(echo_requests(0, "parent", 3), 0);
        SdkTestEnv::stop_sdk();
    }
}

TEST_F(ProcessTest, DaemonProgramServesOverTcp) {
    DaemonProgram daemon({"--tcp", "--id", "5"});
    ASSERT_TRUE(daemon.ok());
    daemon.export_endpoint(true);
    uint8_t block[16] = {};
    EXPECT_EQ(get_peer_version_new(block), 0u);
    const uint8_t want[13] = {2, 9, 7, 2, 0, 0, 0, 0, 2, 9, 7, 2, 0};
    EXPECT_EQ(0, std::memcmp(block, want, sizeof want));
    EXPECT_EQ(a_conf.use_tcp, 1);
    EXPECT_EQ(a_conf.daemon_id, 5u);
    EXPECT_EQ(echo_requests(0, "tcp", 10), 0);
}

}  // namespace
