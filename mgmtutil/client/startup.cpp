// The program's order of start and end. The signal handler only writes a
// line prepared before any signal could arrive and stops the shell; the
// keepalive thread's event base exists before the shell can end, and its
// loop keeps a stop asked before it started (keepalive_stop).
#include "startup.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "shell_run.h"
#include "keepalive.h"
#include "mgmt_config.h"
#include "request_channel.h"
#include "scard_listener.h"
#include "server_table.h"
#include "zym2_api.h"
#include "zym2_status.h"

namespace amberw {

namespace {

constexpr const char *kOwnVersion = "2.09.07.02";

// The shutdown lines of SIGINT and SIGTERM, written by the handler with
// write(2): printf and strsignal are not async-signal-safe.
char g_signal_line[2][160];
size_t g_signal_len[2];
volatile sig_atomic_t g_shutting_down = 0;

pthread_t g_keepalive;
// The keepalive thread's word to the start: 0 while it makes its event
// base, 1 once the base is published, -1 when libevent could not make one.
std::atomic<int> g_base_made{0};

void prepare_signal_lines() {
    const int sigs[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i) {
        int n = std::snprintf(g_signal_line[i], sizeof g_signal_line[i],
                              "\nReceived signal %d: %s.  Shutting down.\n", sigs[i],
                              strsignal(sigs[i]));
        g_signal_len[i] = n > 0 ? static_cast<size_t>(n) : 0;
    }
}

void *keepalive_timeout(void *) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTSTP, SIGQUIT, SIGHUP, SIGTERM, SIGCONT, SIGWINCH})
        sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    event_base *base = event_base_new();
    main_evbase = base;
    g_base_made = base ? 1 : -1;
    if (base) run_keepalive_loop(base);
    main_evbase = nullptr;
    if (base) event_base_free(base);
    return nullptr;
}

bool install_handler(int sig, bool one_shot) {
    struct sigaction sa {};
    sa.sa_handler = sighandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NODEFER | (one_shot ? SA_RESETHAND : 0);
    return sigaction(sig, &sa, nullptr) == 0;
}

bool install_handlers() {
    if (!install_handler(SIGPIPE, false)) {
        std::printf("Couldn't set SIGPIPE handling: Exiting\n");
        return false;
    }
    if (!install_handler(SIGINT, true)) {
        std::printf("Couldn't set SIGINT handling: Exiting\n");
        return false;
    }
    if (!install_handler(SIGTERM, true)) {
        std::printf("Couldn't set SIGTERM handling: Exiting\n");
        return false;
    }
    return true;
}

// Starts the keepalive thread and waits until its event base exists, or
// until the thread finds that libevent cannot make one.
bool start_keepalive() {
    evthread_use_pthreads();
    keepalive_rearm();
    g_base_made = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::printf("pthread_attr_init failed\n");
        return false;
    }
    int rc = pthread_create(&g_keepalive, &attr, keepalive_timeout, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::printf("Failed to create keepalive thread\n");
        return false;
    }
    while (g_base_made == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_base_made < 0) {
        // The thread ended without a loop: it is no keepalive thread.
        pthread_join(g_keepalive, nullptr);
        std::printf("Failed to create keepalive thread\n");
        return false;
    }
    return true;
}

void stop_keepalive() {
    if (int rc = keepalive_stop(); rc != 0)
        std::printf("Failed to kill keepalive thread : %d\n", rc);
    if (int rc = pthread_join(g_keepalive, nullptr); rc != 0)
        std::printf("Failed to join with keepalive thread : %d\n", rc);
}

}  // namespace

void print_help(const char *program) {
    std::printf("Usage: %s <arg>\n", program);
    std::printf("where <arg> can be one of following:\n");
    std::printf("\tconf file\t:\tamberw_mgmt_util configuration file\n");
    std::printf("\t-v\t\t:\tdisplay version and exit\n");
}

char *get_version_string(const uint8_t *v, char *buf) {
    if (!buf) return nullptr;
    if (v[4])
        std::snprintf(buf, 64, "%u.%02u.%02u.%02u-Tag%02u", v[0], v[1], v[2], v[3], v[4]);
    else
        std::snprintf(buf, 64, "%u.%02u.%02u.%02u", v[0], v[1], v[2], v[3]);
    return buf;
}

void sighandler(int sig) {
    if (sig != SIGINT && sig != SIGTERM) return;  // SIGPIPE: a write error reports it
    if (g_shutting_down) return;
    g_shutting_down = 1;
    int i = sig == SIGINT ? 0 : 1;
    ssize_t n = write(STDOUT_FILENO, g_signal_line[i], g_signal_len[i]);
    (void)n;
    cli_stop();
}

int mgmt_main(int argc, char **argv, int (*shell)()) {
    // Progress lines reach a terminal or a pipe as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        print_help(argv[0]);
        return 1;
    }
    uint8_t block[16] = {};
    if (StatusCode rc = get_version_new(block))
        std::printf("\n\tget_peer_version_new() returned 0x%02x : %s\n", rc,
                    Zym2ResultAsString(rc));
    char sdk[64];
    std::printf("Amberw MGMT Util Version\t\t:\t %s\n", kOwnVersion);
    std::printf("SDK API Version\t\t\t\t:\t %s\n", get_version_string(block + 8, sdk));
    if (std::strncmp(argv[1], "-v", 2) == 0) {
        std::printf("Dual Factor Server Version\t\t:\t %s\n", kOwnVersion);
        return 0;
    }
    const uint8_t want[4] = {2, 9, 7, 2};
    if (std::memcmp(block + 8, want, 4) != 0) {
        std::printf("Version Mismatch with sdk api, SDK API Version: %s\n", sdk);
        return 1;
    }
    kst_mgmt_request_handler_func_pointer = kst_mgmt_common_request_handler;
    if (access(argv[1], R_OK) != 0) {
        std::printf("Cannot access the config file %s\n", argv[1]);
        return 1;
    }
    if (parse_config(argv[1]) != 0) return 1;
    prepare_signal_lines();
    if (!install_handlers() || !start_keepalive()) return 1;
    ssl_library_init();
    if (scard_setup(&conf.scard) == -1) {
        std::printf("scard setup failed\n");
        stop_keepalive();
        return 1;
    }
    if (connect_to_servers(&conf) != 0) {
        std::printf("Connection to servers failed, exiting...\n");
        stop_keepalive();
        free_all_servers();
        scard_destroy();
        ssl_library_exit();
        return 1;
    }
    std::fflush(stdout);
    shell();
    if (int rc = pthread_join(g_keepalive, nullptr); rc != 0)
        std::printf("Failed to join with keepalive thread : %d\n", rc);
    disconnect_servers();
    scard_destroy();
    ssl_library_exit();
    return 0;
}

}  // namespace amberw
