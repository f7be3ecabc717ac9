// The process-wide table of thread connections: connecting a thread,
// finding it, unregistering it at thread end, fork handling and the table's
// life. cli_th_tbl_lock guards the table pointer, the kept registration
// connection and global_cli_unique; every writer of the table pointer and of
// global_cli_unique on re-attachment also holds sync_free_cli_th_tbl_lock,
// so a holder of either may read the pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "backend.h"
#include "socket_io.h"
#include "thread_conn.h"

std::mutex sync_free_cli_th_tbl_lock;
std::mutex cli_th_tbl_lock;

namespace {

CliThreadsTable *kxm_amberward_cli_threads_table = nullptr;
// The registering thread's connection after that thread ended (its socket is
// the master socket), whole: the next thread of the same process adopts it.
ThreadConn *master_conn = nullptr;
ClientUniqueInfo global_cli_unique{};
std::atomic<pid_t> curr_process_id{0};

std::atomic<pid_t> g_pid{0};
pthread_once_t pid_once = PTHREAD_ONCE_INIT;

void refresh_pid() {
    g_pid.store(getpid(), std::memory_order_relaxed);
}
void watch_forks() {
    refresh_pid();
    pthread_atfork(nullptr, nullptr, refresh_pid);
}

// A fork while another thread holds one of these locks would leave it held
// in the child for ever. Before the fork they are taken in their order, so
// that the state they guard is whole; no bucket is then held either, since a
// bucket is locked only under one of the table locks.
void fork_prepare() {
    sdk_start_lock.lock();
    sync_free_cli_th_tbl_lock.lock();
    cli_th_tbl_lock.lock();
}
void fork_release() {
    cli_th_tbl_lock.unlock();
    sync_free_cli_th_tbl_lock.unlock();
    sdk_start_lock.unlock();
}
const int fork_handlers = pthread_atfork(fork_prepare, fork_release, fork_release);

pthread_key_t thkey;
pthread_once_t key_once = PTHREAD_ONCE_INIT;
int thkey_error = 0;
int thkey_marker = 1;

constexpr uint64_t kClaimValue = UINT64_MAX;

bool info_empty(const ClientUniqueInfo &i) {
    return i.id == 0 && i.value == 0;
}
bool info_claimed(const ClientUniqueInfo &i) {
    return i.id == 0 && i.value == kClaimValue;
}

CliThreadsTable::Bucket &bucket_of(CliThreadsTable *t, pthread_t thread) {
    return t->buckets[static_cast<unsigned long>(thread) % kThreadBuckets];
}

// Unlinks the calling process's entry of `thread` from its bucket.
ThreadConn *unlink_entry(CliThreadsTable *t, pthread_t thread, pid_t pid) {
    CliThreadsTable::Bucket &b = bucket_of(t, thread);
    std::lock_guard<std::mutex> guard(b.mutex);
    for (ThreadConn **at = &b.head; *at; at = &(*at)->next) {
        ThreadConn *c = *at;
        if (pthread_equal(c->thread, thread) && c->pid == pid) {
            *at = c->next;
            c->next = nullptr;
            return c;
        }
    }
    return nullptr;
}

// Waits for an exchange still running on the record, then frees it. A record
// a forked child inherited has no exchange here to wait for: its mutex may
// stay locked by a thread that exists only in the parent.
void retire(ThreadConn *c) {
    if (c->pid == current_pid()) {
        c->mutex.lock();
        c->mutex.unlock();
    }
    free_thread_conn(c);
}

void free_table(CliThreadsTable *t) {
    if (!t) return;
    for (auto &b : t->buckets) {
        ThreadConn *c = b.head;
        b.head = nullptr;
        while (c) {
            ThreadConn *next = c->next;
            retire(c);
            c = next;
        }
    }
    delete t;
}

void del_thread_info(pthread_t thread, bool keep) {
    std::unique_lock<std::mutex> sync(sync_free_cli_th_tbl_lock);
    ThreadConn *c = nullptr;
    {
        std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
        if (!kxm_amberward_cli_threads_table) return;
        c = unlink_entry(kxm_amberward_cli_threads_table, thread, current_pid());
        if (!c) return;
    }
    // An exchange still running on the record ends first.
    c->mutex.lock();
    c->mutex.unlock();
    if (keep && c->is_master && c->fd != -1) {
        // The daemon may still answer the ended thread's requests on this
        // stream: hand it on with its ids and receive state.
        pending_abandon_all(c);
        std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
        std::swap(master_conn, c);
    }
    sync.unlock();
    if (c) free_thread_conn(c);
}

void thread_exit_destructor(void *) {
    del_thread_info(pthread_self(), true);
}

void make_thkey() {
    thkey_error = pthread_key_create(&thkey, thread_exit_destructor);
    if (thkey_error)
        std::printf("Failed to register destruct function %d %s\n", thkey_error,
                    std::strerror(thkey_error));
}

int connect_unix(const DaemonEndpointConf &conf) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(conf.path);
    if (len > sizeof addr.sun_path - 1) {
        std::printf("Failed to copy socket path.");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("Failed to create socket ");
        return -1;
    }
    std::memcpy(addr.sun_path, conf.path, len + 1);
    addr.sun_path[0] = '\0';  // abstract name: the whole NUL-padded field
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::printf("Failed to connect socket ");
        close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp(const DaemonEndpointConf &conf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("Failed to create socket ");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(conf.tcp_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // Requests are written as a header and a body: no waiting for an ack.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

pid_t current_pid() {
    pthread_once(&pid_once, watch_forks);
    return g_pid.load(std::memory_order_relaxed);
}

CliThreadsTable *current_threads_table() {
    return kxm_amberward_cli_threads_table;
}

void free_thread_conn(ThreadConn *c) {
    if (c->fd != -1) close(c->fd);
    pending_free_all(c);
    release_recv_payload(c->recv_state);
    delete c;
}

bool threads_table_exists() {
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    return kxm_amberward_cli_threads_table != nullptr;
}

StatusCode resolve_endpoint_for_table() {
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    if (!kxm_amberward_cli_threads_table) return ZYM2_ERR_NO_MEMORY;
    return kxm_amberward_cli_get_daemon_sock() == 0 ? ZYM2_SUCCESS : ZYM2_ERR_DAEMON_CONN;
}

ClientUniqueInfo registered_cli_unique() {
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    if (info_claimed(global_cli_unique)) return ClientUniqueInfo{};
    return global_cli_unique;
}

void publish_cli_unique(const ClientUniqueInfo &info) {
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    global_cli_unique = info;
}

StatusCode claim_registration() {
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    if (info_claimed(global_cli_unique)) return ZYM2_HSM_IN_PROGRESS;
    if (!info_empty(global_cli_unique)) return ZYM2_ERR_LIB_INITIALIZED;
    global_cli_unique.value = kClaimValue;
    return ZYM2_SUCCESS;
}

void release_claim() {
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    if (info_claimed(global_cli_unique)) global_cli_unique = ClientUniqueInfo{};
}

extern "C" int kxm_amberward_cli_register_thread(void) {
    auto *c = new (std::nothrow) ThreadConn;
    if (!c) {
        std::printf("zt4k_calloc failed : size %lu :kxm_amberward_cli_register_thread\n",
                    static_cast<unsigned long>(sizeof(ThreadConn)));
        return -1;
    }
    c->thread = pthread_self();
    c->pid = current_pid();
    pthread_once(&key_once, make_thkey);
    if (thkey_error || pthread_setspecific(thkey, &thkey_marker) != 0) {
        delete c;
        return -1;
    }

    DaemonEndpointConf conf;
    ThreadConn *kept = nullptr;
    {
        std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
        conf = a_conf;
        kept = master_conn;
        master_conn = nullptr;
    }
    if (kept && kept->pid == c->pid) {
        // The kept registration connection goes on where its thread left it.
        delete c;
        c = kept;
        c->thread = pthread_self();
        c->is_master = 1;
    } else {
        // A parent's registration socket: never share it with the parent.
        if (kept) free_thread_conn(kept);
        c->fd = conf.use_tcp ? connect_tcp(conf) : connect_unix(conf);
        if (c->fd == -1) {
            delete c;
            return -1;
        }
    }

    std::unique_lock<std::mutex> tbl(cli_th_tbl_lock);
    if (!kxm_amberward_cli_threads_table) {
        ThreadConn *drop = c;
        if (c->is_master) std::swap(master_conn, drop);
        tbl.unlock();
        if (drop) free_thread_conn(drop);
        return -1;
    }
    if (!info_claimed(global_cli_unique)) c->cli_unique = global_cli_unique;
    CliThreadsTable::Bucket &b = bucket_of(kxm_amberward_cli_threads_table, c->thread);
    std::lock_guard<std::mutex> guard(b.mutex);
    ThreadConn **at = &b.head;
    while (*at) at = &(*at)->next;
    *at = c;
    return 0;
}

StatusCode get_thread_info_and_create(ThreadConn **out) {
    CliThreadsTable *t = kxm_amberward_cli_threads_table;  // stable under sync_free
    if (!t) return ZYM2_ERR_DAEMON_CONN;
    pthread_t self = pthread_self();
    pid_t pid = current_pid();
    auto find = [&]() -> ThreadConn * {
        CliThreadsTable::Bucket &b = bucket_of(t, self);
        std::lock_guard<std::mutex> guard(b.mutex);
        for (ThreadConn *c = b.head; c; c = c->next)
            if (pthread_equal(c->thread, self) && c->pid == pid) return c;
        return nullptr;
    };
    ThreadConn *c = find();
    if (!c) {
        if (kxm_amberward_cli_register_thread() != 0) {
            std::printf("Could not retrieve/create Thread Info ");
            return ZYM2_ERR_DAEMON_CONN;
        }
        c = find();
        if (!c) {
            std::printf("Could not retrieve Thread Info ");
            return 0xFFFFFFFFu;
        }
    }
    if (c->fd == -1) {
        std::printf("Not connected to the Socket");
        return ZYM2_ERR_DAEMON_CONN;
    }
    *out = c;
    return ZYM2_SUCCESS;
}

void fork_cleanup_if_needed() {
    pid_t pid = current_pid();
    if (curr_process_id.load(std::memory_order_acquire) == pid) return;
    std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    if (curr_process_id.load(std::memory_order_relaxed) == pid) return;
    curr_process_id.store(pid, std::memory_order_release);
    if (master_conn && master_conn->pid != pid) {
        free_thread_conn(master_conn);
        master_conn = nullptr;
    }
    CliThreadsTable *t = kxm_amberward_cli_threads_table;
    if (!t) return;
    for (auto &b : t->buckets) {
        std::lock_guard<std::mutex> guard(b.mutex);
        for (ThreadConn **at = &b.head; *at;) {
            ThreadConn *c = *at;
            if (c->pid == pid) {
                at = &c->next;
                continue;
            }
            // The parent's records: no thread of this process can hold them.
            *at = c->next;
            free_thread_conn(c);
        }
    }
}

extern "C" void kxm_amberward_cli_unregister_thread(void) {
    del_thread_info(pthread_self(), false);
}

extern "C" void kxm_amberward_cli_unregister_thread_new(pthread_t thread) {
    del_thread_info(thread, false);
}

extern "C" CliThreadsTable *kxm_amberward_cli_create_threads_table(void) {
    auto *t = new (std::nothrow) CliThreadsTable;
    if (!t) {
        std::printf("zt4k_calloc failed : size %lu :kxm_amberward_cli_create_threads_table\n",
                    static_cast<unsigned long>(sizeof(CliThreadsTable)));
        return nullptr;
    }
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    global_cli_unique = ClientUniqueInfo{};
    return t;
}

extern "C" void kxm_amberward_cli_delete_threads_table(void) {
    CliThreadsTable *old;
    ThreadConn *kept;
    {
        std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
        std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
        global_cli_unique = ClientUniqueInfo{};
        old = kxm_amberward_cli_threads_table;
        kxm_amberward_cli_threads_table = nullptr;
        kept = master_conn;
        master_conn = nullptr;
    }
    if (kept) free_thread_conn(kept);
    free_table(old);
}

namespace {

// Replaces (or creates) the table; with `attach`, also resolves the endpoint
// again and takes `attach` as the process's unique info, in the same step,
// so that no look-up finds the new table with the old info.
StatusCode replace_threads_table(bool force, const ClientUniqueInfo *attach) {
    std::lock_guard<ReentrantLock> start(sdk_start_lock);  // reads process_id
    CliThreadsTable *old = nullptr;
    ThreadConn *kept = nullptr;
    {
        std::lock_guard<std::mutex> sync(sync_free_cli_th_tbl_lock);
        {
            std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
            if (!force && kxm_amberward_cli_threads_table && getpid() == process_id)
                return ZYM2_ERR_LIB_INITIALIZED;
        }
        CliThreadsTable *fresh = kxm_amberward_cli_create_threads_table();
        if (!fresh) return ZYM2_ERR_NO_MEMORY;
        std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
        if (attach) {
            if (kxm_amberward_cli_get_daemon_sock() != 0) {
                delete fresh;
                return ZYM2_ERR_DAEMON_CONN;
            }
            global_cli_unique = *attach;
        }
        old = kxm_amberward_cli_threads_table;
        kxm_amberward_cli_threads_table = fresh;
        // The kept registration connection served the registration that
        // goes with the old table (or another daemon instance): a thread of
        // the new one must not adopt it.
        kept = master_conn;
        master_conn = nullptr;
    }
    if (kept) free_thread_conn(kept);
    free_table(old);
    return ZYM2_SUCCESS;
}

}  // namespace

extern "C" StatusCode kxm_amberward_cli_recreate_threads_table(int force) {
    return replace_threads_table(force != 0, nullptr);
}

extern "C" int kxm_amberward_cli_get_cli_unique_info(ClientUniqueInfo *out) {
    if (!out) return -1;
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    *out = global_cli_unique;
    return 0;
}

extern "C" int kxm_amberward_cli_compare_cli_unique_info(const ClientUniqueInfo *info) {
    if (!info) return -1;
    std::lock_guard<std::mutex> tbl(cli_th_tbl_lock);
    return info->id != global_cli_unique.id || info->value != global_cli_unique.value;
}

extern "C" int kxm_amberward_cli_update_interface(const ClientUniqueInfo *info) {
    if (!info || kxm_amberward_cli_compare_cli_unique_info(info) != 1) return -1;
    bool ok = replace_threads_table(true, info) == ZYM2_SUCCESS;
    if (ok) ok = kxm_amberward_cli_register_thread() == 0;
    if (!ok) {
        kxm_amberward_cli_delete_threads_table();
        return -1;
    }
    return 0;
}
