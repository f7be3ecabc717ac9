// The key-diff map: every connected server's key list of a user (keys with
// flag bit 0 left out, at most 102,400 a server), compared with the source
// server's list through one hash set per server built once per run.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "client_helpers.h"
#include "key_ops.h"
#include "ops_common.h"
#include "server_table.h"
#include "zym2_keys.h"

namespace amberw {

namespace {

// The result that means more keys follow; it is not a failure here.
constexpr uint32_t kKeySyncMoreKeys = 183;
// Keys with this bit set are left out of the lists, and so out of the map.
constexpr uint8_t kSkipFlag = 1;

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

void too_many(uint32_t n) {
    std::printf("findAllKeys failed: unable to handle %d of keys\n", static_cast<int>(n));
}

// Fills one server's list; allocates it on first use.
int fill_list(ServerConn *s, uint32_t user_id) {
    // The array has kKeyHandleSlots entries, the limit get_node_keys checks against. It stays with
    // the connection and is reused by later runs.
    if (!s->key_handles) {
        s->key_handles = new (std::nothrow) uint64_t[kKeyHandleSlots];
        if (!s->key_handles) {
            std::printf("getKeyDiffMap failed: memory allocation failure\n");
            return -3;
        }
    }
    // Cleared first because get_node_keys leaves the count alone when it fails or finds no keys;
    // otherwise the last run's handles would still count.
    s->key_handle_count = 0;
    return get_node_keys(s, user_id, s->key_handles, &s->key_handle_count);
}

// Without a path the map goes to stdout, held so that it is not closed. With one, the map is added
// at the file's end. *failed tells the caller not to use the returned File.
File open_output(const char *path, bool *failed) {
    *failed = false;
    if (!path) return File(stdout, no_close);
    File f(std::fopen(path, "a+"), std::fclose);
    if (!f) {
        std::printf("getKeyDiffMap failed: unable to open file '%s': %s\n", path,
                    std::strerror(errno));
        *failed = true;
    }
    return f;
}

// One line: the handle and the node id of every server holding it.
void write_line(FILE *out, uint64_t key, const std::vector<ServerConn *> &servers,
                const std::vector<std::unordered_set<uint64_t>> &sets) {
    std::fprintf(out, "%lu\t\t", static_cast<unsigned long>(key));
    for (size_t i = 0; i < servers.size(); ++i)
        if (sets[i].count(key)) std::fprintf(out, "%d,", static_cast<int>(servers[i]->node_id));
    std::fprintf(out, "\n");
}

// Skips empty slots but keeps slot order, which fixes the order of node ids on each line.
std::vector<ServerConn *> servers_in_slots() {
    std::vector<ServerConn *> out;
    for (int i = 0; i < kMaxServers; ++i)
        if (kst_servers[i]) out.push_back(kst_servers[i]);
    return out;
}

// Each server's list must be filled before this. With the sets, a lookup per key and server takes
// about constant time instead of a scan of up to 102,400 handles.
std::vector<std::unordered_set<uint64_t>> sets_of(const std::vector<ServerConn *> &servers) {
    std::vector<std::unordered_set<uint64_t>> sets(servers.size());
    for (size_t i = 0; i < servers.size(); ++i)
        sets[i].insert(servers[i]->key_handles,
                       servers[i]->key_handles + servers[i]->key_handle_count);
    return sets;
}

}  // namespace

// The lines follow the source's list only, so a key held by other servers but not by the source
// does not appear.
void write_key_diff(FILE *out, const ServerConn *source, const std::vector<ServerConn *> &servers) {
    std::vector<std::unordered_set<uint64_t>> sets = sets_of(servers);
    std::fprintf(out, "Key Handle\tSynced On\n");
    for (int32_t i = 0; i < source->key_handle_count; ++i)
        write_line(out, source->key_handles[i], servers, sets);
}

// Asks for the count first, then copies page by page, dropping keys with flag bit 0. buf needs
// kKeyHandleSlots entries. *count is written only after a complete run, so the caller sets it to 0
// beforehand.
int get_node_keys(ServerConn *s, uint32_t user_id, uint64_t *buf, int32_t *count) {
    select_server(s);
    uint32_t total = kKeyPage;
    uint32_t rc = Zym2FindAllKeysFromIndexAsCount(
        s->session_handle, 0, static_cast<uint16_t>(user_id), nullptr, nullptr, &total);
    if (rc != 0 && rc != kKeySyncMoreKeys) {
        std::printf("findAllKeys failed on server %d(%s): %s\n", s->id, server_host(s),
                    result_to_string(static_cast<int>(rc)));
        return static_cast<int>(rc);
    }
    if (total == 0) return 0;
    // Compares the count before the flag filter, so a server can be refused even if the keys left
    // after filtering would fit.
    if (total > kKeyHandleSlots) {
        too_many(total);
        return -1;
    }
    // Pages land here first because a handle can be judged only together with its flag.
    std::unique_ptr<uint64_t[]> handles(new (std::nothrow) uint64_t[kKeyPage]);
    std::unique_ptr<uint8_t[]> flags(new (std::nothrow) uint8_t[kKeyPage]);
    if (!handles || !flags) {
        std::printf("findAllKeys failed: memory allocation failure\n");
        return -3;
    }
    size_t stored = 0;
    // Unlike list_pages, this loop is not bounded by total: it runs until a page is empty or the
    // result is 0, and so also picks up keys added meanwhile.
    for (uint32_t index = 0;;) {
        uint32_t n = kKeyPage;
        rc = Zym2FindAllKeysFromIndexAsCount(s->session_handle, index,
                                             static_cast<uint16_t>(user_id), handles.get(),
                                             flags.get(), &n);
        if (rc != 0 && rc != kKeySyncMoreKeys) {
            std::printf("findAllKeys failed on server %d(%s): %s\n", s->id, server_host(s),
                        result_to_string(static_cast<int>(rc)));
            return static_cast<int>(rc);
        }
        if (n == 0) break;
        // Keys added while the pages come may not pass the buffer's end.
        if (index + n > kKeyHandleSlots) {
            too_many(index + n);
            return -1;
        }
        for (uint32_t i = 0; i < n; ++i)
            if (!(flags[i] & kSkipFlag)) buf[stored++] = handles[i];
        index += n;
        if (rc == 0) break;
    }
    *count = static_cast<int32_t>(stored);
    return 0;
}

int dump_key_sync_info(ServerConn *source, uint32_t user_id, const char *out_file) {
    if (is_connected_servers_cnt_zero() || !source) return -1;
    bool failed = false;
    // Opened before any server is asked, so a bad path fails at once.
    File out = open_output(out_file, &failed);
    if (failed) return -1;
    std::vector<ServerConn *> servers = servers_in_slots();
    // One server that cannot be read ends the run before any line is written, as a partial map
    // would show keys as missing there. The source's list is filled here only through its slot in
    // the table.
    for (ServerConn *s : servers)
        if (int rc = fill_list(s, user_id); rc != 0) return rc;
    std::printf("Number of keys found %d\n", static_cast<int>(source->key_handle_count));
    write_key_diff(out.get(), source, servers);
    return 0;
}

int dump_key_sync_info_for_kh(ServerConn *source, uint64_t key, uint32_t user_id,
                              const char *out_file) {
    if (is_connected_servers_cnt_zero() || !source) return -1;
    bool failed = false;
    File out = open_output(out_file, &failed);
    if (failed) return -1;
    // The source comes first, so a key it does not have ends the run before the other servers are
    // asked.
    if (int rc = fill_list(source, user_id); rc != 0) return rc;
    const uint64_t *begin = source->key_handles, *end = begin + source->key_handle_count;
    // The list leaves out keys with flag bit 0, so such a key is reported as missing too.
    if (std::find(begin, end, key) == end) {
        std::printf("Given key %lu doesn't exist on the source node\n",
                    static_cast<unsigned long>(key));
        return -1;
    }
    std::vector<ServerConn *> servers = servers_in_slots();
    for (ServerConn *s : servers)
        if (s != source)
            if (int rc = fill_list(s, user_id); rc != 0) return rc;
    std::fprintf(out.get(), "Key Handle\tSynced On\n");
    write_line(out.get(), key, servers, sets_of(servers));
    return 0;
}

}  // namespace amberw
