// The application and session tables, the free-id rings and the queries on
// them (see rsrc_tables.h). Every record field is read or written under its
// slot's mutex; results are snapshots the caller may find stale.
#include "rsrc_tables.h"

#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "connection.h"
#include "log.h"
#include "net_settings.h"
#include "rsrc_status.h"

// Zeroed storage makes every slot free (rec NULL) from the start, but the slot and ring mutexes
// may be used only after init_rsrc has made them.
RsrcSlot app_list[RSRC_SLOTS];
RsrcSlot session_list[RSRC_SLOTS];
IdRing app_ids_list_details;
IdRing session_ids_list_details;
AppSlot global_app[RSRC_SLOTS];
pthread_mutex_t global_app_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t sessTypeArr[RSRC_SLOTS];
uint32_t slotIDArr[RSRC_SLOTS];

namespace {

constexpr long kOpenFlagLimitSec = 894; /* released records live 900 s: stay below */

uint16_t free_app_ids[RSRC_SLOTS];
uint16_t free_session_ids[RSRC_SLOTS];
uint16_t app_counter = 0;
pthread_mutex_t app_counter_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
bool mutexes_made = false;

int make_mutexes() {
    for (int i = 0; i < RSRC_SLOTS; ++i) {
        if (pthread_mutex_init(&app_list[i].mutex, nullptr) != 0 ||
            pthread_mutex_init(&session_list[i].mutex, nullptr) != 0)
            return -1;
    }
    if (pthread_mutex_init(&app_ids_list_details.lock, nullptr) != 0 ||
        pthread_mutex_init(&session_ids_list_details.lock, nullptr) != 0)
        return -1;
    return 0;
}

// Leaves the ring full: read_idx names the next id to give out and write_idx the last one stored,
// so 0 and 1023 mean that all 1024 ids are present.
void fill_ring(IdRing *ring, uint16_t *ids) {
    pthread_mutex_lock(&ring->lock);
    for (uint16_t i = 0; i < RSRC_SLOTS; ++i) ids[i] = i;
    ring->ids = ids;
    ring->size = RSRC_SLOTS;
    ring->read_idx = 0;
    ring->write_idx = RSRC_SLOTS - 1;
    pthread_mutex_unlock(&ring->lock);
}

int take_id(IdRing *ring, uint32_t *id) {
    if (!ring || !id || !ring->ids) {
        LOG_ERR("Invalid inputs");
        return -1;
    }
    pthread_mutex_lock(&ring->lock);
    // Refuses once two ids are left. From a full ring 1022 ids go out; then read_idx is 1022,
    // write_idx is 1023 and the test holds. A ring drained to nothing would have read_idx one past
    // write_idx, which is just how a full ring looks to put_id.
    if (ring->write_idx == (ring->read_idx + 1) % ring->size) {
        pthread_mutex_unlock(&ring->lock);
        LOG_ERR("List is empty. Cannot get ID");
        return -1;
    }
    *id = ring->ids[ring->read_idx];
    ring->read_idx = static_cast<uint16_t>((ring->read_idx + 1) % ring->size);
    pthread_mutex_unlock(&ring->lock);
    return 0;
}

// Stores the id behind those already waiting. Whether it is in the ring already is not checked, so
// the caller must give an id back only once, or two applications or sessions would draw the same
// one.
int put_id(IdRing *ring, uint32_t id) {
    if (!ring || !ring->ids) {
        LOG_ERR("Invalid inputs");
        return -1;
    }
    if (id >= ring->size) {
        LOG_ERR("Invalid ID. Cannot add:%u", id);
        return -1;
    }
    pthread_mutex_lock(&ring->lock);
    // The ring is full when write_idx is one step behind read_idx. Right after fill_ring (1023 +
    // 1) % 1024 is 0, so an id that was never taken is turned away.
    if (ring->read_idx == (ring->write_idx + 1) % ring->size) {
        pthread_mutex_unlock(&ring->lock);
        LOG_ERR("List is full. Cannot add:%u", id);
        return -1;
    }
    ring->write_idx = static_cast<uint16_t>((ring->write_idx + 1) % ring->size);
    ring->ids[ring->write_idx] = static_cast<uint16_t>(id);
    pthread_mutex_unlock(&ring->lock);
    return 0;
}

bool later_than(const timespec &a, const timespec &b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

/* The application record of a slot the caller holds. */
AppEntry *app_of(RsrcSlot &slot) {
    return static_cast<AppEntry *>(slot.rec);
}

}  // namespace

// Must run before the other functions here. The mutexes are made once and then kept, because
// initialising one that is in use is undefined; the rings and the counter are reset again by later
// calls, while records in the slots stay.
int init_rsrc(void) {
    pthread_mutex_lock(&init_lock);
    if (!mutexes_made) {
        if (make_mutexes() != 0) {
            pthread_mutex_unlock(&init_lock);
            LOG_ERR("Failed to initialize resource locks");
            return -1;
        }
        mutexes_made = true;
    }
    pthread_mutex_unlock(&init_lock);
    fill_ring(&app_ids_list_details, free_app_ids);
    fill_ring(&session_ids_list_details, free_session_ids);
    pthread_mutex_lock(&app_counter_lock);
    app_counter = 0;
    pthread_mutex_unlock(&app_counter_lock);
    return 0;
}

int create_app(uint32_t *app_id) {
    return take_id(&app_ids_list_details, app_id);
}

int create_session(uint32_t *sess_id) {
    return take_id(&session_ids_list_details, sess_id);
}

int release_app_id(uint32_t app_id) {
    return put_id(&app_ids_list_details, app_id);
}

int release_session_id(uint32_t sess_id) {
    return put_id(&session_ids_list_details, sess_id);
}

uint32_t id_ring_count(IdRing *ring) {
    pthread_mutex_lock(&ring->lock);
    // Both ends count, hence the 1 added below. Adding size first keeps the difference positive
    // after a wrap: write 4 and read 1020 give (4 + 1024 - 1020) % 1024 = 8, so 9 ids.
    uint32_t n =
        (static_cast<uint32_t>(ring->write_idx) + ring->size - ring->read_idx) % ring->size;
    pthread_mutex_unlock(&ring->lock);
    return n + 1;
}

RsrcSlot *get_app_list_entry(uint32_t app_id) {
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id : 0x%x", app_id);
        return nullptr;
    }
    return &app_list[app_id];
}

RsrcSlot *get_session_list_entry(uint16_t sess_id) {
    if (sess_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid session id :0x%x", sess_id);
        return nullptr;
    }
    return &session_list[sess_id];
}

// Fills the slot of an id drawn with create_app. When memory or the clock fails, the id goes back
// to the ring here, so the caller must not release it again after -1.
int app_init(uint32_t app_id, Connection *conn, DaemonMsgHeader *reply) {
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        return -1;
    }
    auto *app = static_cast<AppEntry *>(calloc(1, sizeof(AppEntry)));
    if (!app) {
        LOG_ERR("Failed to allocate memory for app");
        release_app_id(app_id);
        return -1;
    }
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    if (slot.rec) {
        // A live application holds this id: giving it back would hand it out twice.
        pthread_mutex_unlock(&slot.mutex);
        LOG_ERR("App already exists");
        free(app);
        return -1;
    }
    if (aw_clock_monotonic(&app->created) != 0) {
        pthread_mutex_unlock(&slot.mutex);
        LOG_ERR("Failed to get time");
        free(app);
        release_app_id(app_id);
        return -1;
    }
    slot.rec = app;
    reply->cli_unique_value = static_cast<uint64_t>(app->created.tv_sec);
    pthread_mutex_lock(&app_counter_lock);
    // Goes from 65535 to 1, so no application gets counter 0. The counter tells apart two
    // applications that use the same slot within one second and so share their created seconds.
    app_counter = app_counter == 0xFFFF ? 1 : static_cast<uint16_t>(app_counter + 1);
    app->counter = app_counter;
    pthread_mutex_unlock(&app_counter_lock);
    reply->cli_unique_id = app->counter;
    pthread_mutex_unlock(&slot.mutex);
    // Called after the unlock because it takes the same slot mutex, which is not recursive. A
    // failure is only logged: the application stays registered without this connection in its
    // tree.
    if (insert_connid_to_app_conn_tree(app_id, conn) != 0)
        LOG_ERR("Failed to add connection to app(0x%x)", app_id);
    return 0;
}

bool is_app_id_active(uint32_t app_id) {
    RsrcSlot *slot = get_app_list_entry(app_id);
    if (!slot) return false;
    pthread_mutex_lock(&slot->mutex);
    bool active = slot->rec != nullptr;
    pthread_mutex_unlock(&slot->mutex);
    return active;
}

// Compares the header with the counter and created seconds that app_init put in its reply. A
// client left over from an earlier application in this slot holds the old pair and is refused.
bool is_valid_app_thread(uint32_t app_id, const DaemonMsgHeader *hdr) {
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        return false;
    }
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    AppEntry *app = app_of(slot);
    if (!app) {
        pthread_mutex_unlock(&slot.mutex);
        LOG_ERR("App not found");
        return false;
    }
    uint16_t id = app->counter;
    uint64_t value = static_cast<uint64_t>(app->created.tv_sec);
    pthread_mutex_unlock(&slot.mutex);
    if (hdr->cli_unique_id == id && hdr->cli_unique_value == value) return true;
    LOG_ERR("Received invalid random values: %d, 0x%lx, Actual values: %d, 0x%lx.",
            hdr->cli_unique_id, static_cast<unsigned long>(hdr->cli_unique_value), id,
            static_cast<unsigned long>(value));
    return false;
}

// The tree maps the connection's address to its private context, which is_app_connection_open and
// detach_connection read back from word. The node belongs to the tree only if the insert leaves
// status 0; otherwise it is freed here.
int insert_connid_to_app_conn_tree(uint32_t app_id, Connection *conn) {
    if (app_id >= RSRC_SLOTS || !conn) {
        LOG_ERR("Invalid app id");
        return -1;
    }
    auto *node = static_cast<AvlNode *>(calloc(1, sizeof(AvlNode)));
    if (!node) {
        LOG_ERR("Failed to allocate memory for connid");
        return -1;
    }
    node->key = reinterpret_cast<uintptr_t>(conn);
    node->word = reinterpret_cast<uintptr_t>(conn_getpriv(conn));
    node->height = 1;
    RsrcSlot &slot = app_list[app_id];
    int status = 0;
    pthread_mutex_lock(&slot.mutex);
    AppEntry *app = app_of(slot);
    if (app) app->conn_tree = insert_node_to_tree(app->conn_tree, node, &status);
    pthread_mutex_unlock(&slot.mutex);
    // Only tests the pointer, since the record may be gone after the unlock. Without a record
    // status is still 0, so this case needs its own check.
    if (!app) {
        LOG_ERR("Valid app ID %d not found", static_cast<int>(app_id));
        free(node);
        return -1;
    }
    if (status != 0) {
        free(node);
        return -1;
    }
    return 0;
}

int remove_connid_from_app_conn_tree(uint32_t app_id, Connection *conn) {
    if (app_id >= RSRC_SLOTS) return -1;
    RsrcSlot &slot = app_list[app_id];
    int status = -1;
    pthread_mutex_lock(&slot.mutex);
    if (AppEntry *app = app_of(slot))
        app->conn_tree = delete_node(app->conn_tree, reinterpret_cast<uintptr_t>(conn), &status);
    pthread_mutex_unlock(&slot.mutex);
    return status;
}

namespace {
// Cuts the connection's link back to its application. finalize_app_connids already holds the slot
// mutex, so the context lock is taken last, as the lock order asks.
void detach_connection(AvlNode *node, void *) {
    auto *ctx = reinterpret_cast<AppConnCtx *>(static_cast<uintptr_t>(node->word));
    if (!ctx) return;
    pthread_rwlock_wrlock(&ctx->lock);
    ctx->app_id = -1;
    pthread_rwlock_unlock(&ctx->lock);
}
}  // namespace

void finalize_app_connids(uint32_t app_id) {
    if (app_id >= RSRC_SLOTS) return;
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    if (AppEntry *app = app_of(slot)) {
        traverse_tree(app->conn_tree, detach_connection, nullptr);
        // The nodes go only after the walk has used them to reach the contexts. Clearing the
        // pointer makes a second call find an empty tree.
        free_tree(app->conn_tree);
        app->conn_tree = nullptr;
    }
    pthread_mutex_unlock(&slot.mutex);
}

bool does_app_contains_multiple_sessions(uint32_t app_id) {
    if (app_id >= RSRC_SLOTS) return false;
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    AppEntry *app = app_of(slot);
    // In a balanced tree the root has a child as soon as there are two nodes, so one session gives
    // false and two give true without counting.
    bool many = app && app->sess_tree && (app->sess_tree->left || app->sess_tree->right);
    pthread_mutex_unlock(&slot.mutex);
    return many;
}

// Query 0 marks a login as in progress and returns 0. Any other query comes back unchanged while a
// login is in progress, else as 0: query 7 gives 7 in state 1, and 0 in states 0 and 2 or for a
// free slot.
int session_get_set_login_progress(uint32_t app_id, int query) {
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        return 0;
    }
    RsrcSlot &slot = app_list[app_id];
    int result = 0;
    pthread_mutex_lock(&slot.mutex);
    if (AppEntry *app = app_of(slot)) {
        if (query == 0)
            app->login_state = 1;
        else
            result = app->login_state == 1 ? query : 0;
    }
    pthread_mutex_unlock(&slot.mutex);
    return result;
}

namespace {
/* Runs `change` on the application's record under its slot mutex; -1
 * after the line when there is none. */
template <class Change>
int change_app(uint32_t app_id, Change change) {
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        return -1;
    }
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    AppEntry *app = app_of(slot);
    // The change runs with the slot mutex held, so it may set fields but must not call anything
    // that locks this slot.
    if (app) change(*app);
    pthread_mutex_unlock(&slot.mutex);
    if (!app) {
        LOG_ERR("Valid app ID %d not found", static_cast<int>(app_id));
        return -1;
    }
    return 0;
}
}  // namespace

// Login state belongs to the application, so is_sess_privileged turns true for all its sessions at
// once.
int session_mark_privilege_app_sessions(uint32_t app_id) {
    return change_app(app_id, [](AppEntry &a) { a.login_state = 2; });
}

int session_unmark_privilege_app_sessions(uint32_t app_id) {
    return change_app(app_id, [](AppEntry &a) { a.login_state = 0; });
}

int update_app_sm_supported_flag(uint16_t app_id, int32_t value) {
    return change_app(app_id, [value](AppEntry &a) { a.sm_capable = value; });
}

bool is_app_sm_supported(uint16_t app_id) {
    if (app_id >= RSRC_SLOTS) return false;
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    AppEntry *app = app_of(slot);
    bool sm = app && app->sm_capable == 1;
    pthread_mutex_unlock(&slot.mutex);
    return sm;
}

// The new record is both a node of the application's tree and the content of the session slot.
// After a failure the id has gone back to the ring, unless a live session holds it, so the caller
// must not release it.
int open_session(uint32_t app_id, uint32_t sess_id) {
    if (app_id >= RSRC_SLOTS || sess_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        release_session_id(sess_id);
        return -1;
    }
    auto *sess = static_cast<SessionEntry *>(calloc(1, sizeof(SessionEntry)));
    if (!sess) {
        LOG_ERR("Failed to allocate memory for session");
        release_session_id(sess_id);
        return -1;
    }
    sess->node.key = sess_id;
    sess->node.height = 1;
    sess->app_index = static_cast<uint16_t>(app_id);
    if (aw_clock_monotonic(&sess->created) != 0) {
        LOG_ERR("Failed to set session created time");
        free(sess);
        release_session_id(sess_id);
        return -1;
    }
    RsrcSlot &aslot = app_list[app_id];
    RsrcSlot &sslot = session_list[sess_id];
    const char *failure = nullptr;
    bool id_live = false; /* a live session holds this id: it must not go back */
    // Held across both inserts, with the session mutex taken inside it to keep the lock order. The
    // slot is filled last, so a session found there already has its node in the tree.
    pthread_mutex_lock(&aslot.mutex);
    AppEntry *app = app_of(aslot);
    int status = 0;
    if (!app) {
        failure = "App not found";
    } else {
        app->sess_tree = insert_node_to_tree(app->sess_tree, &sess->node, &status);
        if (status != 0) {
            failure = "Failed to add session";
        } else {
            pthread_mutex_lock(&sslot.mutex);
            if (sslot.rec)
                id_live = true;
            else
                sslot.rec = sess;
            pthread_mutex_unlock(&sslot.mutex);
            if (id_live) {
                failure = "Session already exists";
                // The node is the first member of SessionEntry, so freeing it frees the whole
                // record; clearing sess turns the free below into a no-op.
                app->sess_tree = delete_node(app->sess_tree, sess_id, nullptr);  // frees sess
                sess = nullptr;
            }
        }
    }
    pthread_mutex_unlock(&aslot.mutex);
    if (!failure) return 0;
    LOG_ERR("%s", failure);
    free(sess);
    if (!id_live) release_session_id(sess_id);
    return -1;
}

// The index is masked to 0 to 1023, so no range check is needed. The handle's application bits are
// not compared.
bool is_sess_valid(uint32_t sess_handle) {
    RsrcSlot &slot = session_list[sess_index_of(sess_handle)];
    pthread_mutex_lock(&slot.mutex);
    bool used = slot.rec != nullptr;
    pthread_mutex_unlock(&slot.mutex);
    return used;
}

bool is_valid_app_session(uint32_t app_id, uint32_t sess_handle) {
    RsrcSlot &slot = session_list[sess_index_of(sess_handle)];
    pthread_mutex_lock(&slot.mutex);
    auto *sess = static_cast<SessionEntry *>(slot.rec);
    bool ok = sess && sess->app_index == app_id;
    pthread_mutex_unlock(&slot.mutex);
    return ok;
}

bool is_sess_privileged(uint32_t sess_handle, int64_t app_id) {
    if (app_id == -1) {
        RsrcSlot &sslot = session_list[sess_index_of(sess_handle)];
        pthread_mutex_lock(&sslot.mutex);
        auto *sess = static_cast<SessionEntry *>(sslot.rec);
        app_id = sess ? sess->app_index : -1;
        // Released before the application's mutex is taken: holding both in this order would
        // reverse the lock order and could deadlock with open_session.
        pthread_mutex_unlock(&sslot.mutex);
        if (app_id == -1) return false;
    }
    if (app_id < 0 || app_id >= RSRC_SLOTS) return false;
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    AppEntry *app = app_of(slot);
    bool logged_in = app && app->login_state == 2;
    pthread_mutex_unlock(&slot.mutex);
    return logged_in;
}

uint32_t validate_app_session_nolock(RsrcSlot *slot, uint32_t sess_id, uint32_t app_id,
                                     const timespec *req_time) {
    auto *sess = static_cast<SessionEntry *>(slot->rec);
    if (!sess) {
        LOG_ERR("No session[id:0x%x] found", sess_id);
        return RSRC_ERR_INVALID_SESSION;
    }
    if (sess->app_index != app_id) {
        LOG_ERR("Invalid session(0x%x) under app(0x%x)", sess_id, app_id);
        return RSRC_ERR_INVALID_SESSION;
    }
    // A session younger than the request has taken over the id of the one the request was meant
    // for. A request at 100 s and 500 ns fails if the session was created at 501 ns of that
    // second, and passes at 500 ns.
    if (req_time && later_than(sess->created, *req_time)) {
        LOG_ERR("New session was created with old session id(0x%x)", sess_id);
        return RSRC_ERR_INVALID_SESSION;
    }
    return 0;
}

// The handle holds both numbers: 0xC005 gives session 5 from its low ten bits and application 3
// from the shift by 14, and slot 5 must then belong to application 3.
uint32_t validate_app_session(uint32_t sess_handle, const timespec *req_time) {
    RsrcSlot &slot = session_list[sess_index_of(sess_handle)];
    pthread_mutex_lock(&slot.mutex);
    uint32_t rc = validate_app_session_nolock(&slot, sess_index_of(sess_handle),
                                              app_index_of(sess_handle), req_time);
    pthread_mutex_unlock(&slot.mutex);
    return rc;
}

// Goes by the owner in the session's record, not by the handle's application bits. The slot comes
// back unlocked and the application may close meanwhile, so the caller must lock it and check rec.
RsrcSlot *get_app_entry(uint32_t sess_handle, uint32_t *app_id) {
    RsrcSlot &sslot = session_list[sess_index_of(sess_handle)];
    pthread_mutex_lock(&sslot.mutex);
    auto *sess = static_cast<SessionEntry *>(sslot.rec);
    int64_t id = sess ? sess->app_index : -1;
    pthread_mutex_unlock(&sslot.mutex);
    if (id < 0) {
        LOG_ERR_AS("find_parent_app_id", "Invalid input");
        LOG_ERR("Failed to get parent app id");
        return nullptr;
    }
    if (app_id) *app_id = static_cast<uint32_t>(id);
    return &app_list[id];
}

bool is_app_connection_open(uint32_t sess_handle, Connection *conn, const timespec *req_time) {
    timespec now;
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR("Failed to get time");
        return false;
    }
    if (!conn || !req_time) return false;
    if (elapsed_whole_seconds(*req_time, now) <= kOpenFlagLimitSec)
        return connection_isopen1(conn) != 0;
    // Older than that the record may have been released and reused: only a
    // connection the application still lists may be looked at.
    uint32_t app_id = app_index_of(sess_handle);
    RsrcSlot &slot = app_list[app_id];
    bool open = false;
    // Held until the open flag has been read: taking a connection out of the tree needs the same
    // mutex, so the entry cannot vanish after the search.
    pthread_mutex_lock(&slot.mutex);
    AppEntry *app = app_of(slot);
    AvlNode *node = app ? search_tree(app->conn_tree, reinterpret_cast<uintptr_t>(conn)) : nullptr;
    auto *ctx = node ? reinterpret_cast<AppConnCtx *>(static_cast<uintptr_t>(node->word)) : nullptr;
    if (!app) {
        LOG_ERR("App(0x%x) not found", app_id);
    } else if (!node || !ctx) {
        LOG_ERR("connid(0x%lx) not found in App(0x%x)'s app_conn_tree.",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)), app_id);
    } else {
        pthread_rwlock_rdlock(&ctx->lock);
        // A connection made after the request merely has the same address as the one that sent it.
        // Only seconds are compared: a request at 100 s is refused for a connection made at 101 s.
        if (req_time->tv_sec >= ctx->connect_time.tv_sec)
            open = connection_isopen1(conn) != 0;
        else
            LOG_INF("App(0x%lx) has disconnected with Client", static_cast<unsigned long>(app_id));
        pthread_rwlock_unlock(&ctx->lock);
    }
    pthread_mutex_unlock(&slot.mutex);
    return open;
}
