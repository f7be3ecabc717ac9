// Where the daemon listens: environment variables first, then the
// application configuration file, then the defaults. Writes a_conf; the
// caller holds cli_th_tbl_lock when others may be reading it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixed_paths.h"
#include "zym2_client.h"

// Cleared and refilled by each kxm_amberward_cli_get_daemon_sock call. After a failed call it may
// be partly filled, so use it only when that call returned 0.
DaemonEndpointConf a_conf{};

namespace {

constexpr const char kConfigFile[] = "/opt/hsm/data/application.cfg";
constexpr const char kSocketBase[] = "#/etc/kestrix/daemon_socket";
// 2147483646, which still fits the int used to print the limit.
constexpr long long kMaxDaemonId = 0x7FFFFFFE;
constexpr uint32_t kDefaultPort = 1111;

// NoFile and Absent differ for the daemon id alone: a missing file is an error there, a missing
// key means id 0. For the socket type and port, whatever is not Found gives the default.
enum class Lookup { Found, Absent, NoFile, BadLine };

// line_no and line serve the bad-line message; value is set only with Found.
struct FileValue {
    Lookup result = Lookup::Absent;
    char value[128] = {};
    int line_no = 0;
    char line[128] = {};
};

// One pass over the file for one key: lines of KEY=VALUE, read 127
// characters at a time; empty lines and '#' comments are skipped. With
// `strict`, a line without '=' stops the pass as a bad line.
FileValue find_in_file(const char *path, const char *key, bool strict) {
    FileValue v;
    FILE *f = std::fopen(path, "r");
    if (!f) {
        std::printf("%s is not present\n", path);
        v.result = Lookup::NoFile;
        return v;
    }
    char buf[128];
    while (std::fgets(buf, sizeof buf, f)) {
        ++v.line_no;
        buf[std::strcspn(buf, "\n")] = '\0';
        if (buf[0] == '\0' || buf[0] == '#') continue;
        char *eq = std::strchr(buf, '=');
        if (!eq) {
            if (!strict) continue;
            v.result = Lookup::BadLine;
            std::memcpy(v.line, buf, sizeof buf);
            break;
        }
        *eq = '\0';
        // The first exact match wins, and spaces count: "PORT =1" does not match PORT. The value
        // is all that follows the first '=', so "A=b=c" yields "b=c". A strict pass also ends
        // here, leaving later lines unchecked.
        if (std::strcmp(buf, key) != 0) continue;
        v.result = Lookup::Found;
        std::snprintf(v.value, sizeof v.value, "%s", eq + 1);
        break;
    }
    std::fclose(f);
    return v;
}

// The environment variable decides alone when set: a bad value fails and does not fall back to the
// file. Text that is not a number parses as 0 and is refused by the range check.
bool resolve_daemon_id(const char *path, uint32_t *id) {
    if (const char *env = std::getenv("amberward_daemon_id")) {
        long long n = std::strtoll(env, nullptr, 10);
        if (n < 1 || n > kMaxDaemonId) {
            std::printf("Invalid env configured for \"amberward_daemon_id\", valid [1 to %d]\n",
                        static_cast<int>(kMaxDaemonId));
            return false;
        }
        *id = static_cast<uint32_t>(n);
        return true;
    }
    FileValue v = find_in_file(path, "DAEMON_ID", true);
    switch (v.result) {
        case Lookup::NoFile:
            return false;
        case Lookup::BadLine:
            std::printf("ERROR %s: Line %d: Invalid line :%s\n", path, v.line_no, v.line);
            return false;
        case Lookup::Absent:
            *id = 0;
            return true;
        case Lookup::Found:
            break;
    }
    long long n = std::strtoll(v.value, nullptr, 10);
    if (n < 1 || n > kMaxDaemonId) {
        std::printf("ERROR: Invalid daemon_id (%s) configured in file: %s, valid [1 to %d]\n",
                    v.value, path, static_cast<int>(kMaxDaemonId));
        return false;
    }
    *id = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

// Returns 0 on success, -1 on failure. Without a configuration file it can still succeed, but only
// if amberward_daemon_id is set.
extern "C" int kxm_amberward_cli_get_daemon_sock(void) {
    a_conf = DaemonEndpointConf{};
    char path_buf[512];
    const char *path = aw_fixed_path(kConfigFile, path_buf, sizeof path_buf);
    if (!path) return -1;

    if (const char *env = std::getenv("amberward_daemon_socket_type")) {
        // Any value other than exactly TCPSOCKET, even an empty one, turns TCP off and keeps the
        // file's SOCKET_TYPE from being read.
        a_conf.use_tcp = std::strcmp(env, "TCPSOCKET") == 0;
    } else {
        FileValue v = find_in_file(path, "SOCKET_TYPE", false);
        a_conf.use_tcp = v.result == Lookup::Found && std::strcmp(v.value, "TCPSOCKET") == 0;
    }
    if (a_conf.use_tcp) {
        uint32_t port = 0;
        if (const char *env = std::getenv("amberward_daemon_tcp_port")) {
            port = static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
        } else {
            FileValue v = find_in_file(path, "PORT", false);
            if (v.result == Lookup::Found)
                port = static_cast<uint32_t>(std::strtoul(v.value, nullptr, 10));
        }
        // A port that is missing, zero or not a number becomes 1111. A bad environment value does
        // so too, without a look at the file's PORT.
        a_conf.tcp_port = port ? port : kDefaultPort;
    }
    if (!resolve_daemon_id(path, &a_conf.daemon_id)) return -1;

    char id_text[32];
    int id_len = std::snprintf(id_text, sizeof id_text, "%u", a_conf.daemon_id);
    if (id_len > 19) {
        std::printf("Failed to copy deamon Id.");
        return -1;
    }
    // The id is appended directly: id 5 gives "#/etc/kestrix/daemon_socket5", the default id 0
    // ends in 0. The path is built in TCP mode too, and one that would be cut short is an error.
    int n = std::snprintf(a_conf.path, sizeof a_conf.path, "%s%s", kSocketBase, id_text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof a_conf.path) return -1;
    return 0;
}
