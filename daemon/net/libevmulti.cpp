// Start and stop of the connection layer: the configuration copy, the
// threads, listeners and configured servers, the 10 ms timer and the main
// loop, the registry release and the fatal-assertion exit. Runs on the
// caller of libevmulti_init (the layer's main thread).
#include "libevmulti.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "net_internal.h"
#include "net_settings.h"

LibevMultiConfig initConfig;
event_base *main_evbase = nullptr;
StopFlag gExit;
EventThread *serverStateHandlerTh = nullptr;
LbPool threadPool;
Worker *workqueue = nullptr;
pthread_mutex_t relLock = PTHREAD_MUTEX_INITIALIZER;
// Recursive: the daemon's close callbacks run under it and may put a new
// reconnecting connection on the list (reconnect_to_server).
pthread_mutex_t zombieConnsLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
DListNode *zombieConns = nullptr;
DListNode *releasedConns = nullptr;
ConnectedLists cls = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, nullptr};

void start_layer_threads();

namespace {

event *gTimerEvent = nullptr;
event *cInfTimerEvent = nullptr;
pthread_mutex_t cinf_lock = PTHREAD_MUTEX_INITIALIZER; /* main_evbase and cInfTimerEvent */

void start_pause() {
    uint32_t ms = net_settings().start_pause_ms;
    if (ms == 0) return;
    timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

bool known_family(uint16_t fam) {
    return fam == AF_UNIX || fam == AF_INET || fam == AF_INET6;
}

void open_listeners(const ListenerConfig *entries, int count) {
    LOG_INF("Initializing as server");
    for (int i = 0; i < count; ++i) {
        const ListenerConfig &l = entries[i];
        if (strnlen(l.name, sizeof l.name) >= sizeof l.name) {
            LOG_DBG("Cond failed:(ret != 0)zt4k_strncpy failed");
            return;  // the remaining listeners are skipped; start-up goes on
        }
        Connection *conn = conn_alloc();
        if (!conn) {
            LOG_ERR("Memory allocation failed");
            net_assert_fail(10, "conn == NULL");
        }
        if (!known_family(l.family)) {
            LOG_ERR("Wrong socket address family");
            net_assert_fail(11, "fam != AF_UNIX && fam != AF_INET && fam != AF_INET6");
        }
        conn->ssl_ctx = l.ssl_ctx;
        conn->conn_type = static_cast<ConnType>(l.conn_type);
        conn->family = l.family;
        conn->addr = l.addr;
        memcpy(conn->name, l.name, sizeof conn->name);
        conn->evbase = main_evbase;
        if (!listenon(conn, l.family, &conn->addr)) {
            LOG_ERR("listening to socket is failed");
            net_assert_fail(12, "conn->listener == NULL");
        }
        // A listener needs nothing of newConnection but its refusal once a
        // stop was asked for: then it is kept like the others, for the exit
        // pass to free, and start-up goes on to its first tick.
        if (!newConnection(conn) && !gExit.load()) {
            LOG_ERR("Adding new connection failed ");
            net_assert_fail(13, "(ret != LIB_OK)");
        }
        conn_register(conn);
        if (!add_listener_entry(conn)) {
            LOG_ERR("zt4k calloc failed ");
            net_assert_fail(14, "(listenon_conns == NULL)");
        }
    }
}

void connect_configured_servers() {
    LOG_INF("Initializing as client");
    LOG_INF("Connecting to %d servers", initConfig.nservers);
    for (int i = 0; i < initConfig.nservers && initConfig.servers; ++i) {
        const ServerConnConfig &s = initConfig.servers[i];
        connect_to_server_common(&s, s.owner, true, true, false);
        start_pause();
    }
}

void on_cluster_info_timeout(evutil_socket_t, short, void *) {
    initConfig.callbacks.cluster_info_timeout(1, 0, 0, nullptr);
}

void reset_layer_state() {
    zombieConns = releasedConns = nullptr;
    cls.all = cls.ssl = cls.accepting = nullptr;
    threadPool = LbPool{};
    initlb(&threadPool);
    serverStateHandlerTh = nullptr;
    workqueue = nullptr;
}

}  // namespace

void net_assert_fail(int site, const char *condition) {
    LOG_ERR("Assert - Exiting prog - Condition: %s", condition);
    releaseAllSysResources();
    printf("[%d] \n", site);
    fflush(stdout);
    exit(-1);
}

void releaseAllSysResources() {
    LOG_DBG("RelaseAllSysResources invoked");
    for (SysResource *r : registry_snapshot(RSRC_CONN)) {
        auto *conn = reinterpret_cast<Connection *>(r);
        releaseConnection(conn);
        free(conn->hostname);  // the block itself goes with the registry
        conn->hostname = nullptr;
    }
    for (SysResource *r : registry_snapshot(RSRC_THREAD))
        stop_event_thread(reinterpret_cast<EventThread *>(r));
    registry_free_all();
    if (workqueue) workqueue_shutdown(&workqueue);
    // Every record the lists pointed into is gone.
    zombieConns = releasedConns = nullptr;
    pthread_mutex_lock(&cls.mutex);
    cls.all = cls.ssl = cls.accepting = nullptr;
    pthread_mutex_unlock(&cls.mutex);
    threadPool.head_a = threadPool.head_b = nullptr;
    threadPool.cursor = nullptr;
    threadPool.count_a = threadPool.count_b = 0;
    serverStateHandlerTh = nullptr;
}

int libevmulti_init(const LibevMultiConfig *config) {
    if (!config) net_assert_fail(1, "cfg == NULL");
    initConfig = *config;
    if (initConfig.type == INIT_AS_CLIENT) net_assert_fail(2, "initConfig.type == INIT_AS_CLIENT");
    LOG_INF("Initializing...");
    gExit.run_starts();
    reset_layer_state();
    NetSettings settings = net_settings();
    settings.workers = initConfig.workers;
    net_settings_apply(&settings);

    evthread_use_pthreads();
    event_base *base = event_base_new();
    if (!base) net_assert_fail(4, "main_evbase == NULL");
    pthread_mutex_lock(&cinf_lock);
    main_evbase = base;
    pthread_mutex_unlock(&cinf_lock);

    if (workqueue_init(&workqueue, initConfig.workers + 1) != 0) net_assert_fail(3, "1");
    start_pause();
    start_layer_threads();
    start_pause();

    if (initConfig.type == INIT_AS_SERVER) {
        open_listeners(initConfig.listen_only.entries,
                       initConfig.listen_only.count > 1 ? 1 : initConfig.listen_only.count);
    } else {
        int n = initConfig.listeners.count > 3 ? 3 : initConfig.listeners.count;
        if (n >= 1) open_listeners(initConfig.listeners.entries, n);
        connect_configured_servers();
    }

    LOG_INF("Initializing events");
    gTimerEvent = event_new(main_evbase, -1, EV_PERSIST, on_timeout, nullptr);
    const timeval tick = {0, 10000};
    event_add(gTimerEvent, &tick);
    LOG_INF("Ready !");
    event_base_loop(main_evbase, 0);

    event_free(gTimerEvent);
    gTimerEvent = nullptr;
    pthread_mutex_lock(&cinf_lock);
    if (cInfTimerEvent) event_free(cInfTimerEvent);
    cInfTimerEvent = nullptr;
    main_evbase = nullptr;
    pthread_mutex_unlock(&cinf_lock);
    event_base_free(base);
    // Only now: a stop asked for during start-up is honoured by the first
    // tick, and one asked from here on (a late signal, a second request)
    // is not carried into a later run.
    gExit.run_ended();
    return 0;
}

void libevmulti_exit() {
    gExit.ask();
}

void add_cluster_info_timer(long sec, long usec) {
    pthread_mutex_lock(&cinf_lock);
    if (main_evbase) {
        if (!cInfTimerEvent)
            cInfTimerEvent = evtimer_new(main_evbase, on_cluster_info_timeout, nullptr);
        const timeval delay = {sec, usec};
        if (cInfTimerEvent) evtimer_add(cInfTimerEvent, &delay);
    }
    pthread_mutex_unlock(&cinf_lock);
}
