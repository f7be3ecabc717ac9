// kst_client_daemon as a process: command line and exit codes, refused
// configurations (every failure non-zero, before detaching), the work
// directory made without a shell, detaching, signals and the orderly stop
// (also when asked for during start-up), and the open-file limit rule.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "conf_test_util.h"
#include "daemon_process_util.h"
#include "loopback_port.h"
#include "daemon_test_util.h"

namespace {

using awtest::set;

// Runs the daemon binary as a child process and judges it by its exit status, its printed output
// and its log file. Each test gets a fresh directory: write_conf puts an edited configuration
// there, options builds the child's arguments and environment, and the log helpers read what the
// daemon wrote under logs_. A test starts the daemon, waits for a log line that marks a point in
// its life, and only then sends a signal or checks state. Tests that start several logging daemons
// empty logs_ in between, because log_text expects a single file.
class DaemonProcessTest : public testing::Test {
  protected:
    // Once its launcher exits, a detached daemon is handed to the nearest subreaper. Taking that
    // role here makes the daemon a child of the test, so that waitpid works on it.
    void SetUp() override {
        // The test reaps detached daemons, and ends any it started.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // logs_ and root_ are built from this path, so an empty one must stop the set-up before
        // directories are made in the wrong place.
        ASSERT_FALSE(dir_.path().empty());
        std::filesystem::create_directories(logs_);
        std::filesystem::create_directories(root_);
    }
    // Also runs after a failed ASSERT, so a daemon left by a broken test does not outlive it. The
    // children are ended before the subreaper role is given up, since orphans are adopted only
    // while it is held.
    void TearDown() override {
        awtest::kill_own_children();
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // The sample with plain TCP to the servers, the application listener on
    // a free loopback port, DEBUG logging into the test directory, and the
    // given changes.
    std::string write_conf(std::vector<awtest::ConfEdit> edits = {},
                           const std::string &name = "daemon.conf") {
        std::vector<awtest::ConfEdit> all = {
            set("ssl", "server_ssl", "\"no\""),
            set("client", "socket_type", "\"TCPSOCKET\""),
            set("client", "tcp_port", std::to_string(aw::free_loopback_port())),
            set("client", "log_level", "\"DEBUG\""),
            set("client", "logfiles_location", awtest::quoted(logs_)),
        };
        // The caller's edits come after the defaults so that they can replace them: the row with
        // tcp_port 1023 overrides the free port set above.
        all.insert(all.end(), edits.begin(), edits.end());
        std::string path = dir_ / name;
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
        EXPECT_TRUE(awtest::write_edited_conf(path, all));
        return path;
    }

    // With foreground set, the started process is the daemon itself and its pid can be signalled
    // directly. Without it the process is a launcher that exits after detaching.
    awtest::ChildOptions options(const std::vector<std::string> &args, bool foreground = true) {
        awtest::ChildOptions o;
        o.args = args;
        o.env["AW_ROOT"] = root_;
        if (foreground) o.env["AW_DAEMON_FOREGROUND"] = "1";
        // A stray shell command with a relative path would leave its file here, which is where
        // WorkDirectoryWithoutAShell looks for it.
        o.cwd = dir_.path();
        o.stdout_path = dir_ / "stdout.txt";
        return o;
    }

    std::string out() const { return awtest::read_file(dir_ / "stdout.txt"); }

    // The text of the one log file in the logs directory ("" while none).
    std::string log_text() const {
        // With several files the last one visited wins, and the directory order is unspecified, so
        // callers remove old logs before starting another daemon.
        std::string found;
        for (const auto &e : std::filesystem::directory_iterator(logs_))
            found = awtest::read_file(e.path());
        return found;
    }
    // Looks once and does not wait. Use it for lines written before one already waited for, or
    // after the daemon has ended.
    bool logged(const std::string &text) const {
        return log_text().find(text) != std::string::npos;
    }
    // Counts within one reading of the log, so a line added meanwhile cannot disturb the search.
    // It resumes one character after each hit, which would count overlapping matches too.
    size_t count(const std::string &text) const {
        std::string log = log_text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // Returns false when the wait gives up. Callers assert on it, so no signal is sent before the
    // daemon has reached the awaited point.
    bool wait_logged(const std::string &text) {
        return awtest::wait_until([&] { return logged(text); });
    }

    // Must stay the first field: logs_ and root_ are initialised from it, in order of declaration.
    awtest::TempDir dir_;
    std::string logs_ = dir_ / "logs";
    std::string root_ = dir_ / "root";
};

// Status 255 is how an exit value of -1 appears to the parent, which sees only the low eight bits.
// Both no argument and two arguments are refused with the usage text.
TEST_F(DaemonProcessTest, CommandLine) {
    const std::string usage =
        std::string("Usage: ") + AW_DAEMON_BIN +
        " <arg>\nwhere <arg> can be one of following:\n\tconf file\t:\t"
        "kst-client configuration file\n\t-v\t\t:\tdisplays version and exit\n";
    const std::string versions =
        "Amberw Client Version\t:\t 2.09.07.02\nDual Factor Server Version\t:\t 2.09.07.02\n";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string printed;
    } rows[] = {
        {{}, 255, usage},
        {{"a.conf", "b.conf"}, 255, usage},
        {{"-v"}, 0, versions},
        {{"-version"}, 0, versions},  // only the first two characters count
    };
    for (const auto &r : rows) {
        awtest::DaemonProcess p(options(r.args));
        // The output is compared as a whole, so the process must have ended before it is read.
        EXPECT_EQ(p.wait_exit(), r.status);
        EXPECT_EQ(out(), r.printed);
    }
}

// Every refused start ends with a non-zero status before detaching: the
// rows run without the foreground switch, so a status that reaches the test
// proves the daemon never detached.
TEST_F(DaemonProcessTest, RefusedStartsExitNonZero) {
    // A plain file named hsm sits where the daemon needs a directory, so hsm/daemon/1 cannot be
    // created below it.
    std::string blocked_root = dir_ / "blocked";
    std::filesystem::create_directories(blocked_root);
    awtest::write_file(blocked_root + "/hsm", "a file where the work directory goes");
    std::string corrupt = dir_ / "corrupt.conf";
    // The text breaks off after the key, so it can be read as a file but not parsed as JSON.
    awtest::write_file(corrupt, "{\"client\": ");
    // An empty printed text is found in any output and so checks nothing; an empty logged text
    // skips the log check. Each edited configuration has its own file name, because all rows are
    // built before the first daemon starts.
    struct Row {
        const char *name;
        std::string conf;  // path
        std::string root;
        std::string printed;
        std::string logged;
    } rows[] = {
        {"no such file", dir_ / "missing.conf", root_,
         "Cannot access the config file " + (dir_ / "missing.conf") + "\n", ""},
        {"corrupt", corrupt, root_,
         "The JSON format of the file " + corrupt +
             " is got corrupted.\n"
             "Client Configuration file error !\n",
         ""},
        {"socket_type typo",
         write_conf({set("client", "socket_type", "\"UNIXSOCK\"")}, "typo.conf"), root_,
         "Client Configuration file error !\n",
         "ERR: read_general_cfg: Unsupported Listen socket type\n"},
        {"tcp_port 1023", write_conf({set("client", "tcp_port", "1023")}, "port.conf"), root_,
         "Client Configuration file error !\n",
         "ERR: get_daemon_conf: Failed to read general info from cfg file\n"},
        {"work directory blocked", write_conf(), blocked_root, "",
         "ERR: main: Failed to create " + blocked_root + "/hsm/daemon/1 directory\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Leaves only this row's messages for the checks below; a line from an earlier row could
        // otherwise satisfy them.
        for (const auto &e : std::filesystem::directory_iterator(logs_))
            std::filesystem::remove(e.path());
        auto o = options({r.conf}, false);
        o.env["AW_ROOT"] = r.root;
        awtest::DaemonProcess p(o);
        // A launcher that had detached would report 0, as DetachesAndStopsOnSigint shows.
        EXPECT_EQ(p.wait_exit(), 255);
        EXPECT_NE(out().find(r.printed), std::string::npos) << out();
        if (!r.logged.empty()) {
            EXPECT_TRUE(logged(r.logged)) << log_text();
        }
        // This line belongs to a start that got past these checks. It also counts as absent when
        // no log file was made.
        EXPECT_FALSE(logged("Process id"));
    }
}

// The launcher's pid is of no use after detaching, so the daemon's pid is taken from its own log
// and then used to stop and reap it.
TEST_F(DaemonProcessTest, DetachesAndStopsOnSigint) {
    std::string conf = write_conf();
    awtest::DaemonProcess launcher(options({conf}, false));
    EXPECT_EQ(launcher.wait_exit(), 0);
    // The launcher can exit before the daemon is ready, so its status alone does not mean that the
    // log lines checked below are there.
    ASSERT_TRUE(wait_logged("INF: libevmulti_init: Ready !\n")) << log_text();
    std::smatch m;
    // Kept in a named string because the match results point into it and are used after the
    // search.
    std::string log = log_text();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("INF: main: Process id (\\d+)\n")));
    pid_t daemon_pid = std::stoi(m[1]);
    EXPECT_NE(daemon_pid, launcher.pid());
    EXPECT_TRUE(
        logged("INF: main: use \"sudo kill -SIGINT " + m[1].str() + " \" to kill the daemon\n"));
    EXPECT_TRUE(std::regex_search(log, std::regex("INF: main: Local Time : \\d{4}-\\d\\d-\\d\\dT"
                                                  "\\d\\d:\\d\\d:\\d\\d\n")));
    EXPECT_TRUE(logged("INF: main: Amberw Client Version 2.09.07.02 \n"));
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/hsm/daemon/1"));
    EXPECT_NE(out().find("\n\t\tLogs will be available in " + logs_ + "/amberWard.1."),
              std::string::npos);

    ASSERT_EQ(kill(daemon_pid, SIGINT), 0);
    int status = 0;
    // Polls with WNOHANG so that a daemon that does not stop fails the test instead of blocking
    // it.
    ASSERT_TRUE(
        awtest::wait_until([&] { return waitpid(daemon_pid, &status, WNOHANG) == daemon_pid; }));
    // WIFEXITED separates a normal exit from death by the signal itself, which would mean that no
    // handler had run.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logged("INF: handle_signals: Recieved signal SIGINT\n"));
    EXPECT_TRUE(logged("INF: main: Freeing Daemon Resources\n"));
    EXPECT_TRUE(logged("DBG: start_daemon: Daemon Exited\n"));
}

// SIGUSR1 must leave the daemon running with one refusal logged per signal, and SIGTERM must still
// stop it afterwards.
TEST_F(DaemonProcessTest, ReloadIsRefusedAndSigtermStops) {
    awtest::DaemonProcess p(options({write_conf()}));
    ASSERT_TRUE(wait_logged("Ready !\n")) << out();
    EXPECT_TRUE(logged("INF: main: Process id " + std::to_string(p.pid()) + "\n"));
    const std::string reload =
        "INF: kxm_amberward_daemon_timeout: Config reload is not allowed in kst-client\n";
    // Each refusal is awaited before the next signal, since equal signals that are still pending
    // merge into one and the count would fall short.
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(kill(p.pid(), SIGUSR1), 0);
        ASSERT_TRUE(awtest::wait_until([&] { return count(reload) == i; })) << log_text();
    }
    // Signal 0 delivers nothing; it only checks that the process exists.
    EXPECT_EQ(kill(p.pid(), 0), 0);  // still running
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(logged("INF: handle_signals: Recieved signal SIGTERM\n"));
    EXPECT_TRUE(logged("DBG: start_daemon: Daemon Exited\n"));
    // Stopping must not add a fourth refusal.
    EXPECT_EQ(count(reload), 3u);
}

// A stop asked for at any point of start-up, with the application listener
// and a configured server to set up, ends as cleanly as a later one. Each
// point is followed by a pause of start-up, where the signal lands.
TEST_F(DaemonProcessTest, StopDuringStartUpIsClean) {
    // Each point is searched as part of a line. The worker text ends at the bracket, so whatever
    // follows may differ from run to run.
    const struct {
        const char *point;
        int signal;
        const char *logged;
    } rows[] = {
        {"INF: libevmulti_init: Initializing...\n", SIGINT, "Recieved signal SIGINT\n"},
        {"DBG: start_layer_threads: Started worker thread [", SIGTERM, "Recieved signal SIGTERM\n"},
        {"INF: connect_configured_servers: Connecting to 1 servers\n", SIGINT,
         "Recieved signal SIGINT\n"},
    };
    const std::string conf = write_conf();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.point);
        // Without this, wait_logged could find the point in the previous daemon's log and the
        // signal would be sent too early.
        for (const auto &e : std::filesystem::directory_iterator(logs_))
            std::filesystem::remove(e.path());
        awtest::DaemonProcess p(options({conf}));
        ASSERT_TRUE(wait_logged(r.point)) << log_text();
        ASSERT_EQ(kill(p.pid(), r.signal), 0);
        // Status 0 needs the signal handler to be in place already at this point; the default
        // action would kill the process instead.
        EXPECT_EQ(p.wait_exit(), 0) << out() << log_text();
        EXPECT_TRUE(logged(std::string("INF: handle_signals: ") + r.logged)) << log_text();
        EXPECT_TRUE(logged("DBG: start_daemon: Daemon Exited\n")) << log_text();
        EXPECT_FALSE(logged("Assert - Exiting prog")) << log_text();
    }
}

// Tests both sides of the boundary: a hard limit of 2999 is refused and 3000 is accepted.
TEST_F(DaemonProcessTest, OpenFileLimitRule) {
    std::string conf = write_conf();
    {
        auto o = options({conf});
        o.nofile_hard = 2999;
        awtest::DaemonProcess p(o);
        EXPECT_EQ(p.wait_exit(), 255);
        EXPECT_TRUE(logged("INF: main: current FD limit 2999\t max FD limit 2999\n")) << log_text();
        EXPECT_TRUE(logged("ERR: main: Please set max fd limit greater than 3000\n"));
        EXPECT_FALSE(logged("Ready !"));
    }
    // The first daemon's file must go, or log_text might pick it instead of the second one's.
    for (const auto &e : std::filesystem::directory_iterator(logs_))
        std::filesystem::remove(e.path());
    {
        auto o = options({conf});
        o.nofile_hard = 3000;
        awtest::DaemonProcess p(o);
        ASSERT_TRUE(wait_logged("Ready !\n")) << log_text();
        // Read while the daemon runs, because the proc entry goes away with the process.
        std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
        std::string line;
        bool seen = false;
        while (std::getline(limits, line)) {
            if (line.rfind("Max open files", 0) == 0) {
                seen = true;
                // The two columns are the soft and the hard limit, so both must be 3000 in the
                // running daemon.
                EXPECT_TRUE(std::regex_search(line, std::regex("Max open files +3000 +3000 ")))
                    << line;
            }
        }
        // If the file could not be opened the loop would not run at all, and its inner check would
        // pass unnoticed.
        EXPECT_TRUE(seen);
        kill(p.pid(), SIGINT);
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

// The work directory is made with mkdir(2): a root with blanks and shell
// characters is taken literally and runs nothing.
TEST_F(DaemonProcessTest, WorkDirectoryWithoutAShell) {
    // Pasted into a shell command, this name would end the command at the first semicolon, run
    // "touch pwned", and turn the rest of the path into a remark after the hash sign.
    std::string odd_root = dir_ / "r o;touch pwned;#";
    auto o = options({write_conf()});
    o.env["AW_ROOT"] = odd_root;
    awtest::DaemonProcess p(o);
    ASSERT_TRUE(wait_logged("Ready !\n")) << log_text();
    EXPECT_TRUE(std::filesystem::is_directory(odd_root + "/hsm/daemon/1"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
