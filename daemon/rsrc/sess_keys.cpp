// Session keys of applications and the global session-key tree: recording,
// classification, removal and the queuing of keys for the daemon's own
// deletes (see sess_keys.h). Keys to queue are collected under an
// application's slot mutex and queued after it is released, because queuing
// for a node checks that node's server under its mutex.
#include <cstdlib>
#include <vector>

#include "ha_hooks.h"
#include "log.h"
#include "rsrc_tables.h"
#include "sess_keys.h"

AvlNode *global_session_key_tree = nullptr;
pthread_mutex_t global_session_key_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Lies outside the application indexes 0 to 1023, so a global entry marked with it matches no
// application.
constexpr uint16_t kDaemonDeleting = 0xFFFF;

unsigned long plain(uint64_t key) {
    return static_cast<unsigned long>(key & ~SESS_KEY_BIT);
}

// Sets the session bit whether or not the handle has it, so 7 and 0x20007 make the same key. The
// zeroed del_time means that no delete is under way. The caller owns the node until a tree takes
// it.
SessKeyNode *new_key_node(uint64_t key, uint32_t nodeid) {
    auto *k = static_cast<SessKeyNode *>(calloc(1, sizeof(SessKeyNode)));
    if (!k) return nullptr;
    k->base.node.key = key | SESS_KEY_BIT;
    k->base.node.height = 1;
    k->base.nodeid = nodeid;
    return k;
}

/* Adds the key to the application's tree; with `validate` the session of
 * `sess_handle` must exist, be the application's and not be newer. */
int add_to_app_tree(uint32_t app_id, uint64_t key, uint32_t nodeid, uint32_t sess_handle,
                    const timespec *validate) {
    RsrcSlot &slot = app_list[app_id];
    pthread_mutex_lock(&slot.mutex);
    auto *app = static_cast<AppEntry *>(slot.rec);
    if (!app) {
        pthread_mutex_unlock(&slot.mutex);
        LOG_ERR_AS("new_sesskey", "Valid app ID %d not found", static_cast<int>(app_id));
        return -1;
    }
    // The application's mutex stays held from this check to the insert, so clear_session_rsrcs
    // cannot run in between and miss the new key. The session mutex nests inside it, as the lock
    // order requires.
    if (validate) {
        RsrcSlot &sslot = session_list[sess_index_of(sess_handle)];
        pthread_mutex_lock(&sslot.mutex);
        uint32_t rc =
            validate_app_session_nolock(&sslot, sess_index_of(sess_handle), app_id, validate);
        pthread_mutex_unlock(&sslot.mutex);
        if (rc != 0) {
            pthread_mutex_unlock(&slot.mutex);
            return -1;
        }
    }
    if (search_tree(app->key_tree, key | SESS_KEY_BIT)) {
        pthread_mutex_unlock(&slot.mutex);
        LOG_ERR_AS("new_sesskey", "Key(%llu) already exists for app:%u",
                   static_cast<unsigned long long>(plain(key)), app_id);
        return -1;
    }
    SessKeyNode *k = new_key_node(key, nodeid);
    int status = 0;
    if (k) {
        k->app_index = static_cast<uint16_t>(app_id);
        k->sess_index = static_cast<uint16_t>(sess_index_of(sess_handle));
        app->key_tree = insert_node_to_tree(app->key_tree, &k->base.node, &status);
    }
    pthread_mutex_unlock(&slot.mutex);
    if (!k) {
        LOG_ERR_AS("new_sesskey", "Failed to allocate key");
        return -1;
    }
    if (status != 0) {
        free(k);
        LOG_ERR_AS("new_sesskey", "Failed to add key");
        return -1;
    }
    return 0;
}

// If the global insert fails, the key is taken out of the application's tree again, so a failed
// call does not leave it recorded in one tree only. The two locks are taken in turn, not nested.
int record_key(uint32_t app_id, uint64_t key, uint32_t nodeid, uint32_t sess_handle,
               const timespec *validate) {
    if (add_to_app_tree(app_id, key, nodeid, sess_handle, validate) != 0) return -1;
    if (insert_sess_key_to_global_tree(key, sess_handle, nodeid) != 0) {
        delete_session_key_from_app_tree(app_id, key);
        LOG_ERR_AS("new_sesskey", "Failed to add key to global list");
        return -1;
    }
    return 0;
}

/* Queues one key for its node: 0 queued, -2 the node cannot take it (the
 * key is dropped quietly), -1 failed. */
int queue_one_key(uint64_t key, uint32_t nodeid, const char *fn) {
    SessKeyNode *k = new_key_node(key, nodeid);
    if (!k) {
        LOG_ERR_AS(fn, "Failed to allocate memory for ctx");
        return -1;
    }
    // On 0 the delete list owns the node; otherwise it is still ours and is freed below.
    int rc = add_sess_key_tree_to_delete(one_node_tree(&k->base), nodeid);
    if (rc == 0) return 0;
    free(k);
    if (rc == -1)
        LOG_ERR_AS(fn, "Failed to add key(%lu) with nodeid : %d tree into delete list", plain(key),
                   static_cast<int>(nodeid));
    return rc;
}

struct SessionKeys {
    uint32_t sess_index;
    std::vector<SessKeyNode> picked;
};

// Copies each key of the session, then marks its node by zeroing the key. Zero can serve as the
// mark because real keys have the session bit set, and the copy keeps the handle that
// queue_one_key needs.
void pick_session_key(AvlNode *n, void *arg) {
    auto *s = static_cast<SessionKeys *>(arg);
    auto *k = reinterpret_cast<SessKeyNode *>(n);
    if (k->sess_index != s->sess_index) return;
    s->picked.push_back(*k);
    n->key = 0;  // leaves the tree once the walk is over
}

}  // namespace

int new_sesskey(uint32_t sess_handle, uint64_t key_handle, uint32_t nodeid) {
    uint32_t app_id = 0;
    if (!get_app_entry(sess_handle, &app_id)) {
        LOG_ERR("Valid app entry not found : app ID %d, session id %d ",
                static_cast<int>(app_index_of(sess_handle)),
                static_cast<int>(sess_index_of(sess_handle)));
        return -1;
    }
    return record_key(app_id, key_handle, nodeid, sess_handle, nullptr);
}

int insert_sess_key_to_global_tree(uint64_t key_handle, uint32_t sess_handle, uint32_t nodeid) {
    uint64_t key = key_handle | SESS_KEY_BIT;
    pthread_mutex_lock(&global_session_key_lock);
    auto *k = reinterpret_cast<SessKeyNode *>(search_tree(global_session_key_tree, key));
    int rc = 0;
    if (k) {
        // A handle recorded again is a live key once more, so the old delete mark must go, or
        // is_session_key could still report it as being deleted. Node and owner are overwritten
        // below.
        k->del_time = timespec{};
    } else if ((k = new_key_node(key, nodeid)) == nullptr) {
        LOG_ERR("Failed to allocate key for khandle: %llu",
                static_cast<unsigned long long>(plain(key)));
        rc = -1;
    } else {
        int status = 0;
        global_session_key_tree =
            insert_node_to_tree(global_session_key_tree, &k->base.node, &status);
        if (status != 0) {
            free(k);
            k = nullptr;
            LOG_ERR("Failed to insert key to global tree");
            rc = -1;
        }
    }
    if (k) {
        k->base.nodeid = nodeid;
        k->app_index = static_cast<uint16_t>(app_index_of(sess_handle));
        k->sess_index = static_cast<uint16_t>(sess_index_of(sess_handle));
    }
    pthread_mutex_unlock(&global_session_key_lock);
    return rc;
}

// The application index is written even when the key is not found, because is_session_key needs it
// for its second lookup; the node id is written only for the application's own key.
int is_app_session_key(uint64_t key_handle, uint32_t sess_handle, uint32_t *nodeid,
                       uint32_t *app_index) {
    uint32_t app_id = 0;
    RsrcSlot *slot = get_app_entry(sess_handle, &app_id);
    if (!slot) {
        LOG_ERR("Valid app entry not found : app ID %d, session id %d ",
                static_cast<int>(app_index_of(sess_handle)),
                static_cast<int>(sess_index_of(sess_handle)));
        return SESS_KEY_LOOKUP_ERROR;
    }
    if (app_index) *app_index = app_id;
    pthread_mutex_lock(&slot->mutex);
    auto *app = static_cast<AppEntry *>(slot->rec);
    if (!app) {
        pthread_mutex_unlock(&slot->mutex);
        LOG_ERR("Valid app ID %d not found", static_cast<int>(app_id));
        return SESS_KEY_LOOKUP_ERROR;
    }
    auto *k =
        reinterpret_cast<SessKeyNode *>(search_tree(app->key_tree, key_handle | SESS_KEY_BIT));
    if (k && nodeid) *nodeid = k->base.nodeid;
    pthread_mutex_unlock(&slot->mutex);
    return k ? SESS_KEY_OWN : SESS_KEY_NONE;
}

int is_session_key(uint64_t key_handle, uint32_t sess_handle, uint32_t *nodeid) {
    uint32_t app_id = 0;
    int own = is_app_session_key(key_handle, sess_handle, nodeid, &app_id);
    if (own != SESS_KEY_NONE) return own;
    pthread_mutex_lock(&global_session_key_lock);
    auto *k = reinterpret_cast<SessKeyNode *>(
        search_tree(global_session_key_tree, key_handle | SESS_KEY_BIT));
    int cls = SESS_KEY_NONE;
    // For application 3, an entry of application 3 with a delete time of 50 s is its own key being
    // deleted. An entry of application 5, one marked kDaemonDeleting, or its own without a delete
    // time counts as another's.
    if (k)
        cls = k->app_index == app_id && k->del_time.tv_sec != 0 ? SESS_KEY_OWN_DELETING
                                                                : SESS_KEY_OTHER;
    pthread_mutex_unlock(&global_session_key_lock);
    return cls;
}

int is_session_key_op(const DaemonMsgHeader *hdr, uint64_t key_handle, uint32_t *nodeid) {
    if (!hdr) {
        LOG_ERR("Invalid input");
        return SESS_KEY_LOOKUP_ERROR;
    }
    // Handle 0 is taken as no key before the session is looked up, so an unknown session causes no
    // error here.
    if (key_handle == 0) return SESS_KEY_NONE;
    return is_session_key(key_handle, hdr->sess_handle, nodeid);
}

// Removes the key from both trees. If app_id is -1 and the session has no record, the global entry
// stays and -1 is returned. A key that was in neither tree still gives 0.
int clear_sess_key(uint64_t key_handle, uint32_t sess_handle, int64_t app_id) {
    if (app_id == -1) {
        uint32_t found = 0;
        if (!get_app_entry(sess_handle, &found)) return -1;
        app_id = found;
    }
    if (app_id < 0 || app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        return -1;
    }
    uint64_t handle = key_handle | SESS_KEY_BIT;
    delete_session_key_from_app_tree(static_cast<uint32_t>(app_id), handle);
    del_key_from_global_tree(&handle, 1);
    return 0;
}

int delete_session_key_from_app_tree(uint32_t app_id, uint64_t key_handle) {
    RsrcSlot *slot = get_app_list_entry(app_id);
    if (!slot) return -1;
    int status = -1;
    pthread_mutex_lock(&slot->mutex);
    if (auto *app = static_cast<AppEntry *>(slot->rec))
        app->key_tree = delete_node(app->key_tree, key_handle | SESS_KEY_BIT, &status);
    pthread_mutex_unlock(&slot->mutex);
    return status;
}

void update_session_key_to_delete(uint64_t key_handle, Connection *conn, const timespec *req_time) {
    pthread_mutex_lock(&global_session_key_lock);
    auto *k = reinterpret_cast<SessKeyNode *>(
        search_tree(global_session_key_tree, key_handle | SESS_KEY_BIT));
    if (k) {
        // Without a connection the owner is replaced, so no application sees the key as its own
        // being deleted. With one, the request time becomes the mark that is_session_key reads.
        if (!conn)
            k->app_index = kDaemonDeleting;
        else if (req_time)
            k->del_time = *req_time;
    }
    pthread_mutex_unlock(&global_session_key_lock);
}

void del_key_from_global_tree(const uint64_t *handles, uint32_t count) {
    if (!handles) return;
    pthread_mutex_lock(&global_session_key_lock);
    for (uint32_t i = 0; i < count; ++i)
        global_session_key_tree =
            delete_node(global_session_key_tree, handles[i] | SESS_KEY_BIT, nullptr);
    pthread_mutex_unlock(&global_session_key_lock);
}

void cleanup_delete_key_resources(uint64_t key_handle) {
    cleanup_always_auth_data_by_key(key_handle);
}

int clear_session_rsrcs(uint32_t app_id, uint32_t sess_index) {
    if (app_id >= RSRC_SLOTS) {
        LOG_ERR("Invalid app id");
        return -1;
    }
    RsrcSlot &slot = app_list[app_id];
    SessionKeys keys{sess_index, {}};
    pthread_mutex_lock(&slot.mutex);
    auto *app = static_cast<AppEntry *>(slot.rec);
    if (app) {
        // The walk only marks nodes, since removing them would change the tree under it. Zeroed
        // keys break the search order, so the mutex must stay held until the marked nodes are
        // dropped and the tree is rebuilt.
        traverse_tree(app->key_tree, pick_session_key, &keys);
        if (!keys.picked.empty()) {
            app->key_tree = delete_removed_nodes(app->key_tree, app->key_tree);
            app->key_tree = convert_to_avl_tree(app->key_tree);
        }
    }
    pthread_mutex_unlock(&slot.mutex);
    if (!app) {
        LOG_ERR("Valid app not found");
        return -1;
    }
    for (const SessKeyNode &k : keys.picked) {
        // The picked copies lost their key when marked; the copy was taken first.
        if (queue_one_key(k.base.node.key, k.base.nodeid, "clear_sesskey_by_session_id") != -1)
            continue;
        LOG_ERR_AS("clear_sesskey_by_session_id", "Failed to add tree to delete list");
        // A key that could not be queued returns to the application's tree so that it is not lost.
        // Its handle is rebuilt from the parts: application 3 and session 5 give (3 << 14) | 5 =
        // 0xC005.
        add_to_app_tree(app_id, k.base.node.key, k.base.nodeid, (app_id << 14) | k.sess_index,
                        nullptr);
    }
    return 0;
}

void clear_global_sess_key_tree(int64_t nodeid) {
    pthread_mutex_lock(&global_session_key_lock);
    // Here -1 stands for all nodes; the pointer is cleared so that later searches find an empty
    // tree.
    if (nodeid == -1) {
        free_tree(global_session_key_tree);
        global_session_key_tree = nullptr;
    } else {
        global_session_key_tree =
            purge_node_from_tree(global_session_key_tree, static_cast<uint32_t>(nodeid));
    }
    pthread_mutex_unlock(&global_session_key_lock);
}

void clear_sess_key_tree_del(int64_t nodeid) {
    delete_list_purge(&sess_key_trees_to_del, nodeid);
}

// The list takes over the tree only on 0; after -1 or -2 the caller still owns it and must free
// it.
int add_sess_key_tree_to_delete(AvlNode *tree, int64_t nodeid) {
    return delete_list_append(&sess_key_trees_to_del, tree, nodeid);
}

int add_keys_to_client_del_list(uint32_t nodeid, const uint64_t *handles, uint32_t count) {
    if (nodeid >= RSRC_MAX_NODES) {
        LOG_ERR("Invalid nodeid: %u", nodeid);
        return -1;
    }
    AvlNode *tree = nullptr;
    for (uint32_t i = 0; handles && i < count; ++i) {
        // Tests the raw handle, because new_key_node would set the bit and make any handle look
        // like a session key. Of 0, 7 and 0x20007 only the last is queued.
        if (handles[i] == 0 || !(handles[i] & SESS_KEY_BIT)) continue;
        SessKeyNode *k = new_key_node(handles[i], nodeid);
        if (!k) {
            LOG_ERR("Failed to allocate key for khandle: %lu", plain(handles[i]));
            continue;
        }
        int status = 0;
        tree = insert_node_to_tree(tree, &k->base.node, &status);
        if (status != 0) {
            LOG_ERR("Failed to add key: %lu", plain(handles[i]));
            free(k);
        }
    }
    // Also reached with a null array, a count of 0 or no session key among the handles; the caller
    // gets -1 for these too.
    if (!tree) {
        LOG_ERR("No key added to tree");
        return -1;
    }
    int rc = add_sess_key_tree_to_delete(tree, nodeid);
    if (rc == 0) return 0;
    free_tree(tree);
    if (rc == -2) return 0;
    LOG_ERR("Failed to add tree to delete list");
    return -1;
}

int insert_key_into_app_tree_or_del_list(Connection *conn, uint32_t sess_handle, uint64_t key,
                                         uint32_t nodeid, const timespec *req_time) {
    const char *fn = "insert_key_into_app_tree_or_del_list";
    if (conn) {
        if (is_app_connection_open(sess_handle, conn, req_time)) {
            // Passing req_time on makes the session's age count: if its id was reused after the
            // request, the key does not land in the newer session.
            if (record_key(app_index_of(sess_handle), key, nodeid, sess_handle, req_time) == 0)
                return 0;
            LOG_INF_AS(fn, "Failed to add session key(%lu) into app tree", plain(key));
        } else {
            LOG_INF_AS(fn, "App[0x%x] connection(0x%lx) is lost", sess_handle,
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)));
        }
    }
    // No application has the key at this point, so it is queued for deletion. The result is -1
    // even when queuing works, because 0 means that the key was recorded.
    queue_one_key(key, nodeid, fn);
    return -1;
}
