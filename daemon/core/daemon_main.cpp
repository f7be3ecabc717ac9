// The start sequence of kst_client_daemon (see daemon_main.h). Before the
// daemon detaches, failures are printed to standard output and, once the log
// is open, logged; every failure ends with a non-zero status.
#include "daemon_main.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "daemon_start.h"
#include "fixed_paths.h"
#include "log.h"
#include "zym2_api.h"
#include "zym2_status.h"

namespace {

// The API version this daemon speaks; it is also the daemon's own version.
constexpr uint8_t kApiVersion[5] = {2, 9, 7, 2, 0};
constexpr rlim_t kFdLimit = 3000;

// mkdir -p without a shell: every missing component, refusing a component
// that exists but is not a directory.
int make_dirs(const char *path) {
    char buf[512];
    // An empty path, or one that does not fit with its terminator, is refused and not cut.
    size_t len = std::strlen(path);
    if (len == 0 || len >= sizeof buf) return -1;
    std::memcpy(buf, path, len + 1);
    // Starting at 1 skips the leading slash, and running to len includes the terminator, so the
    // last component is made too. "/opt/hsm/daemon/3" creates /opt, /opt/hsm, /opt/hsm/daemon and
    // /opt/hsm/daemon/3 in turn.
    for (size_t i = 1; i <= len; ++i) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, 0777) != 0) {
            struct stat st;
            // stat follows links, so a link to a directory is accepted as a component.
            if (errno != EEXIST || stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
        }
        buf[i] = saved;
    }
    return 0;
}

void log_local_time() {
    struct timespec now;
    struct tm tm;
    // Stays empty when the clock or the conversion fails; the line is logged all the same.
    char text[32] = "";
    if (aw_clock_wall(&now) == 0) {
        time_t secs = now.tv_sec;
        if (localtime_r(&secs, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    }
    LOG_INF_AS("main", "Local Time : %s", text);
}

// Just the exact value "1" counts; "true" or an unset variable lets the daemon detach.
bool stay_in_foreground() {
    const char *v = std::getenv(AW_DAEMON_FOREGROUND_ENV);
    return v && std::strcmp(v, "1") == 0;
}

// Releases what the start sequence built, in the order the stop needs.
void release_daemon() {
    // start_daemon has by now freed the TLS contexts and cleared their pointers in conf. The log
    // closes after the hooks have run, and the locks go last so that the hooks can still take
    // them.
    del_daemon_conf(&conf);
    LOG_INF_AS("main", "Freeing Daemon Resources");
    if (daemon_subsystems.cleanup_ha_ops_list) daemon_subsystems.cleanup_ha_ops_list();
    if (daemon_subsystems.release_server_list) daemon_subsystems.release_server_list();
    close_daemon_log();
    destroy_global_locks();
}

// Steps up to the detach; returns -1 or the log's own status on failure.
int prepare(const char *arg) {
    char path[500];
    std::snprintf(path, sizeof path, "%s", arg);
    if (access(path, R_OK) != 0) {
        std::printf("Cannot access the config file %s\n", path);
        return -1;
    }
    char log_dir[1024] = {0};
    int daemon_id = 0;
    // Reads just the log location and id first, because the log must be open before the full
    // configuration is read and its errors reported.
    if (!get_logfile_location_and_daemon_id(path, &daemon_id, log_dir)) {
        std::printf("Client Configuration file error !\n");
        return -1;
    }
    char prefix[1100], log_path[1200];
    daemon_log_prefix(log_dir, prefix, sizeof prefix);
    int rc = open_daemon_log(prefix, daemon_id, log_path, sizeof log_path);
    if (rc != 0) return rc;
    if (get_daemon_conf(path) != 0) {
        std::printf("Client Configuration file error !\n");
        close_daemon_log();
        return -1;
    }
    log_local_time();
    // Needs conf.daemon_id, so it follows get_daemon_conf; from here on a failure also has to
    // release conf.
    if (make_work_directory(conf.daemon_id) != 0) {
        del_daemon_conf(&conf);
        close_daemon_log();
        return -1;
    }
    // Set after the file has been read, so every start begins at 0 whatever conf held.
    conf.cluster_version = 0;
    return 0;
}

}  // namespace

void print_help(const char *program) {
    std::printf("Usage: %s <arg>\n", program);
    std::printf("where <arg> can be one of following:\n");
    std::printf("\tconf file\t:\tkst-client configuration file\n");
    std::printf("\t-v\t\t:\tdisplays version and exit\n");
}

int sdk_version_matches(const uint8_t *v) {
    // Four bytes are compared and the fifth is ignored: 2.9.7.2.5 still matches.
    return std::memcmp(v, kApiVersion, 4) == 0;
}

int make_work_directory(int daemon_id) {
    char root[480], dir[512];
    bool ok = aw_fixed_path("/opt/hsm", root, sizeof root) != nullptr;
    // When no root is found, dir is still filled with the default so the error line has a path to
    // show.
    int n = std::snprintf(dir, sizeof dir, "%s/daemon/%d", ok ? root : "/opt/hsm", daemon_id);
    ok = ok && n > 0 && static_cast<size_t>(n) < sizeof dir && make_dirs(dir) == 0;
    // Id 3 under /opt/hsm gives "/opt/hsm/daemon/3/cluster.info". The name must fit 256 bytes,
    // which limits dir to 242 characters; on failure it is emptied so no partial path remains.
    n = std::snprintf(cluster_info_file, sizeof cluster_info_file, "%s/cluster.info", dir);
    if (!ok || n < 0 || static_cast<size_t>(n) >= sizeof cluster_info_file) {
        LOG_ERR_AS("main", "Failed to create %s directory", dir);
        cluster_info_file[0] = '\0';
        return -1;
    }
    return 0;
}

int apply_fd_limit(void) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        LOG_ERR_AS("main", "Failed to increase MAX FD limit");
        return -1;
    }
    LOG_INF_AS("main", "current FD limit %lld\t max FD limit %lld",
               static_cast<long long>(lim.rlim_cur), static_cast<long long>(lim.rlim_max));
    // Checked first because the soft limit cannot be set above the hard one.
    if (lim.rlim_max < kFdLimit) {
        LOG_ERR_AS("main", "Please set max fd limit greater than %d", static_cast<int>(kFdLimit));
        return -1;
    }
    // A higher soft limit is lowered as well: 1024 and 65536 both become 3000. The hard limit
    // stays as read.
    lim.rlim_cur = kFdLimit;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        LOG_ERR_AS("main", "Failed to increase MAX FD limit");
        return -1;
    }
    return 0;
}

// Each step relies on those before it, and the clean-up on failure grows with them: up to the
// locks conf and the log are released by hand, after them release_daemon does it all.
int kst_client_daemon_main(int argc, char **argv) {
    if (argc != 2) {
        print_help(argc > 0 && argv[0] ? argv[0] : "kst_client_daemon");
        return -1;
    }
    if (!argv[1]) {
        std::printf("Invalid input(s)");
        return -1;
    }
    // Zeroed so that bytes the call leaves unwritten cannot pass for 2.9.7.2. A failed call is
    // only printed here; the comparison of the bytes from offset 8 decides later.
    uint8_t version[16] = {0};
    StatusCode st = get_version_new(version);
    if (st != ZYM2_SUCCESS)
        std::printf("\n\tget_peer_version_new() returned 0x%02x : %s\n", st,
                    Zym2ResultAsString(st));
    char text[64];
    // Only the first two characters are compared, so "-version" works too. It is answered before
    // any resource, log or configuration is touched.
    if (std::strncmp(argv[1], "-v", 2) == 0) {
        get_version_string(kApiVersion, text);
        std::printf("Amberw Client Version\t:\t %s\n", text);
        std::printf("Dual Factor Server Version\t:\t %s\n", text);
        return 0;
    }
    if (daemon_subsystems.init_rsrc && daemon_subsystems.init_rsrc() != 0) {
        std::printf("Resource initialization failed");
        return -1;
    }
    if (!sdk_version_matches(version + 8)) {
        std::printf("Version Mismatch with sdk api, SDK API Version: %s\n",
                    get_version_string(version + 8, text));
        return -1;
    }
    if (aw_clock_monotonic(&client_start_time) != 0) return -1;
    int rc = prepare(argv[1]);
    if (rc != 0) return rc;
    // What was printed must reach the caller before the streams go to /dev/null.
    std::fflush(stdout);
    // The first argument keeps the working directory, so relative paths stay valid; the second
    // sends the standard streams to /dev/null.
    if (!stay_in_foreground() && daemon(1, 0) != 0) {
        LOG_ERR_AS("main", "Failed to start as daemon");
        del_daemon_conf(&conf);
        close_daemon_log();
        return -1;
    }
    // Logged after detaching, since the fork changes the process id.
    LOG_INF_AS("main", "Process id %d", static_cast<int>(getpid()));
    LOG_INF_AS("main", "use \"sudo kill -SIGINT %d \" to kill the daemon",
               static_cast<int>(getpid()));
    if (init_global_locks() != 0) {
        // release_daemon is not used here because it would destroy locks that may not have been
        // initialised.
        del_daemon_conf(&conf);
        close_daemon_log();
        return -1;
    }
    // Runs after init_global_locks because it needs write_prefer_attr.
    if (daemon_subsystems.init_always_auth) daemon_subsystems.init_always_auth();
    if (apply_fd_limit() != 0) {
        release_daemon();
        return -1;
    }
    get_version_string(kApiVersion, text);
    LOG_INF_AS("main", "Amberw Client Version %s ", text);
    rc = start_daemon();
    release_daemon();
    return rc;
}
