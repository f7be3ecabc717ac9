// Control interface of the hsmsim program: socket handling on its own thread
// and a table of commands, each a function over the simulator and the
// request object.
#include "control_server.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config_json.h"
#include "fault_json.h"
#include "json_fields.h"

namespace hsmsim {

namespace {

// Turns each line a client sends into one JSON answer. run() accepts a client, serve() cuts its
// bytes into lines, and handle() parses a line, finds its row in kCommands, looks up the node when
// the row asks for one and calls the row's function with a Call. That function reads the request,
// acts on the node or simulator and adds its results to the answer; it reports failure by filling
// the error text, from which handle() sets "ok". stop() wakes the thread through a pipe and joins
// it before closing the descriptors that run() and serve() poll.
constexpr size_t kMaxLine = 1 << 16;

// What a command function gets for one request. `req` and the values read from it are borrowed:
// handle() frees the whole tree after the call, so a command must copy what it keeps. A value
// added to `resp` belongs to `resp` from then on and must not be released by the command.
struct Call {
    Simulator &sim;
    json_object *req;
    json_object *resp;
    // Null for rows without needs_node; the other commands use it unchecked.
    Node *node;  // the node named by "node", when the command needs one
    std::function<void()> &on_stop;
};

using CommandFn = bool (*)(Call &, std::string *err);

// A member of the request, or an error. A member given as null counts as
// missing: json-c hands it out as a null pointer.
json_object *member(Call &c, const char *name, std::string *err) {
    json_object *v = nullptr;
    // The second test catches {"fault": null}: the key is found, so the lookup succeeds, but the
    // value is a null pointer.
    if (!json_object_object_get_ex(c.req, name, &v) || !v)
        *err = std::string("missing \"") + name + "\"";
    return v;
}

// A text member: false with an error when it is required and missing, or
// given but not a string; `out` is left alone when it is absent.
bool text_member(Call &c, const char *name, bool required, std::string *out, std::string *err) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(c.req, name, &v) || !v) {
        if (required) *err = std::string("missing \"") + name + "\"";
        // An absent optional member counts as success, so the caller's preset in `out` stands as
        // the default.
        return !required;
    }
    if (!json_object_is_type(v, json_type_string)) {
        *err = std::string("\"") + name + "\" must be a string";
        return false;
    }
    *out = json_object_get_string(v);
    return true;
}

// Reads the optional "scope" for the commands that act on a group of connections. It relies on
// text_member leaving `name` alone when the member is absent, so the preset word is parsed like
// one the client sent.
bool scope_of(Call &c, Scope *scope, std::string *err) {
    std::string name = "management";  // when none is given
    if (!text_member(c, "scope", false, &name, err)) return false;
    if (parse_scope(name, scope)) return true;
    *err = "scope must be any, management, worker or utility";
    return false;
}

bool cmd_nodes(Call &c, std::string *) {
    json_object *list = json_object_new_array();
    for (size_t i = 0; i < c.sim.size(); ++i) {
        json_object *n = json_object_new_object();
        json_object_object_add(n, "node_id", json_object_new_int64(c.sim.node(i).node_id()));
        json_object_object_add(n, "port", json_object_new_int(c.sim.node(i).port()));
        json_object_array_add(list, n);
    }
    json_object_object_add(c.resp, "nodes", list);
    return true;
}

// Common body of the commands that add a rule to the node's fault list; the reader is a template
// argument, so each instance pairs one rule type with its parser. The rule is added only after it
// was read in full, so a malformed one leaves the list as it was.
template <typename T, bool (*Read)(json_object *, T *, std::string *)>
bool add_fault(Call &c, const char *key, std::string *err) {
    json_object *v = member(c, key, err);
    T f;
    // The null test comes first so that Read never gets a missing member and the "missing" text
    // from member() stays in `err`.
    if (!v || !Read(v, &f, err)) return false;
    c.node->faults().add(f);
    return true;
}

bool cmd_fault(Call &c, std::string *err) {
    return add_fault<AnswerFault, read_answer_fault>(c, "fault", err);
}
bool cmd_record_fault(Call &c, std::string *err) {
    return add_fault<RecordFault, read_record_fault>(c, "fault", err);
}
// Its member is called "rule", not "fault" as in the two commands above.
bool cmd_close_after(Call &c, std::string *err) {
    return add_fault<CloseAfter, read_close_after>(c, "rule", err);
}

// Unlike the commands built on add_fault, this hands over one Liveness value through set_liveness
// instead of adding a rule to a list.
bool cmd_liveness(Call &c, std::string *err) {
    json_object *v = member(c, "liveness", err);
    Liveness l;
    if (!v || !read_liveness(v, &l, err)) return false;
    c.node->faults().set_liveness(l);
    return true;
}

bool cmd_clear_faults(Call &c, std::string *) {
    c.node->faults().clear();
    return true;
}

// Edits a copy of the node's configuration and puts it back whole in one update. If a setting is
// refused, the copy is dropped, so the node never sees the settings that were read before the bad
// one.
bool cmd_set(Call &c, std::string *err) {
    json_object *v = member(c, "settings", err);
    NodeConfig cfg = c.node->config();
    if (!v || !apply_runtime_settings(v, &cfg, err)) return false;
    c.node->update([&](NodeConfig &n) { n = cfg; });
    return true;
}

// Sends the cluster information, first replacing it when "version" or "entries" is given. With
// "version" alone the list comes from the simulator's peers_of for this node; with "entries" alone
// the version is 1. With neither, what the node already holds is sent.
bool cmd_cluster_info(Call &c, std::string *err) {
    json_object *version = nullptr, *entries = nullptr;
    json_object_object_get_ex(c.req, "version", &version);
    json_object_object_get_ex(c.req, "entries", &entries);
    if (version || entries) {
        std::vector<ClusterEntry> list;
        if (!entries) list = c.sim.peers_of(c.node->node_id());
        if (entries && !read_cluster_entries(entries, &list, err)) return false;
        c.node->set_cluster_info(version ? json_object_get_int(version) : 1, list);
    }
    Scope scope;
    if (!scope_of(c, &scope, err)) return false;
    c.node->send_cluster_info(scope);
    return true;
}

// One body for the commands that only pass a scope to a Node method; kCommands picks the method
// through the template argument, so another such command needs a table row and no new function.
template <void (Node::*Send)(Scope)>
bool send_to_scope(Call &c, std::string *err) {
    Scope scope;
    if (!scope_of(c, &scope, err)) return false;
    (c.node->*Send)(scope);
    return true;
}

// The user a "user" or "unlock_user" command names: "name", and
// "partition" when not the node's own.
bool user_of(Call &c, std::string *partition, std::string *name, std::string *err) {
    // The && keeps the first error: "partition" is not looked at when "name" is missing or not a
    // string. Without "partition" the caller's string stays empty and goes to the node that way.
    return text_member(c, "name", true, name, err) &&
           text_member(c, "partition", false, partition, err);
}

bool cmd_user(Call &c, std::string *err) {
    std::string partition, name;
    if (!user_of(c, &partition, &name, err)) return false;
    std::optional<UserStatus> u = c.node->user_status(partition, name);
    if (!u) {
        *err = "no user \"" + name + "\" in that partition";
        return false;
    }
    // Built only once the user is known to exist, so a failed lookup adds nothing but the error to
    // the answer.
    json_object *o = json_object_new_object();
    json_object_object_add(o, "name", json_object_new_string(u->name.c_str()));
    json_object_object_add(o, "type", json_object_new_string(user_type_name(u->type)));
    json_object_object_add(o, "failures", json_object_new_int64(u->failures));
    json_object_object_add(o, "locked", json_object_new_boolean(u->locked));
    json_object_object_add(o, "two_factor", json_object_new_boolean(u->two_factor));
    json_object_object_add(c.resp, "user", o);
    return true;
}

bool cmd_unlock_user(Call &c, std::string *err) {
    std::string partition, name;
    if (!user_of(c, &partition, &name, err)) return false;
    if (c.node->unlock_user(partition, name)) return true;
    *err = "no user \"" + name + "\" in that partition";
    return false;
}

// The node may turn the request down itself; it gets `err` for that, and its result is passed on
// as the command's.
bool cmd_refuse(Call &c, std::string *err) {
    json_object *v = member(c, "refuse", err);
    return v && c.node->set_refuse_connections(json_object_get_boolean(v), err);
}

// Turns one log entry into a new JSON object that the caller owns until it adds it to a list.
// Times are whole milliseconds from `t0`. The unsigned 64-bit numbers are cast because json-c's
// int64 constructor takes a signed value.
json_object *observation_json(const Observation &o, std::chrono::steady_clock::time_point t0) {
    json_object *e = json_object_new_object();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.at - t0).count();
    json_object_object_add(e, "kind", json_object_new_string(obs_kind_name(o.kind)));
    json_object_object_add(e, "t_ms", json_object_new_int64(ms));
    json_object_object_add(e, "node", json_object_new_int64(o.node_id));
    json_object_object_add(e, "conn", json_object_new_int64(static_cast<int64_t>(o.conn_id)));
    const char *role = o.role == Role::Management ? "management"
                       : o.role == Role::Worker   ? "worker"
                       : o.role == Role::Utility  ? "utility"
                                                  : "unknown";
    json_object_object_add(e, "role", json_object_new_string(role));
    json_object_object_add(e, "worker", json_object_new_int(o.worker_index));
    json_object_object_add(e, "msg_type", json_object_new_int(o.header.msg_type));
    json_object_object_add(e, "opcode", json_object_new_int(o.header.opcode));
    json_object_object_add(e, "status", json_object_new_int64(o.header.status));
    json_object_object_add(e, "req_id", json_object_new_int64(o.header.req_id));
    json_object_object_add(e, "record", json_object_new_boolean(o.record));
    json_object_object_add(e, "seq", json_object_new_int64(static_cast<int64_t>(o.seq)));
    // The packet members are left out altogether when the entry has no packet, so a client must
    // test for them and not expect zeros.
    if (o.has_packet) {
        json_object_object_add(e, "packet_opcode", json_object_new_int(o.packet.opcode));
        json_object_object_add(e, "packet_session", json_object_new_int64(o.packet.session));
    }
    json_object_object_add(e, "note", json_object_new_string(o.note.c_str()));
    return e;
}

// Returns the log entries from number "since" on, plus "next", the number to send as "since" in
// the following request to get only newer entries. A "since" that is absent, zero or negative
// starts at the oldest entry still held.
bool cmd_observations(Call &c, std::string *) {
    static const auto t0 = std::chrono::steady_clock::now();
    json_object *v = nullptr;
    size_t since = 0;
    if (json_object_object_get_ex(c.req, "since", &v) && json_object_get_int64(v) > 0)
        since = static_cast<size_t>(json_object_get_int64(v));
    // Entries keep their numbers when older ones are dropped.
    size_t first = 0;
    auto all = c.sim.log().snapshot(&first);
    json_object *list = json_object_new_array();
    // Turns an entry number into an index. With first = 100 and 50 entries held, since = 120
    // starts at index 20 and "next" is 150. A since of 40 names dropped entries and starts at
    // index 0; a since of 200 gives index 100, past the end, so the list is empty. Testing since >
    // first keeps the unsigned subtraction from wrapping.
    for (size_t i = since > first ? since - first : 0; i < all.size(); ++i)
        json_object_array_add(list, observation_json(all[i], t0));
    json_object_object_add(c.resp, "next",
                           json_object_new_int64(static_cast<int64_t>(first + all.size())));
    json_object_object_add(c.resp, "entries", list);
    return true;
}

// Flattens the node's counters, keyed by the pair of message type and opcode, into a list, since a
// JSON object could not have a pair as its key.
bool cmd_counts(Call &c, std::string *) {
    json_object *list = json_object_new_array();
    for (const auto &[key, n] : c.sim.log().counts(c.node->node_id())) {
        json_object *e = json_object_new_object();
        json_object_object_add(e, "msg_type", json_object_new_int(key.first));
        json_object_object_add(e, "opcode", json_object_new_int(key.second));
        json_object_object_add(e, "requests",
                               json_object_new_int64(static_cast<int64_t>(n.requests)));
        json_object_object_add(e, "answers",
                               json_object_new_int64(static_cast<int64_t>(n.answers)));
        json_object_array_add(list, e);
    }
    json_object_object_add(c.resp, "counts", list);
    return true;
}

// Setter shared by the "value" and "attributes" rows below. It empties the target first, so the
// result does not depend on what the field held before.
bool set_hex(std::vector<uint8_t> &out, const JValue &v, std::string *err) {
    out.clear();
    if (hex_bytes(v.s, &out)) return true;
    *err = "not an even number of hex digits";
    return false;
}

// The members read_fields takes for a key, each with its JSON type, the bounds for a number and
// the setter that stores it. Text rows leave both bounds at 0. The two hex members need lambdas
// because their text is decoded before it is stored; the + turns each lambda into the plain
// function pointer kept in the row.
const JField<KeyProvision> kProvisionFields[] = {
    {.name = "partition",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&KeyProvision::partition>},
    {.name = "handle",
     .type = JType::Int,
     .min = 1,
     .max = 0xFFFFFFFFLL,
     .set = &set_member<&KeyProvision::handle>},
    {.name = "class",
     .type = JType::Int,
     .min = 2,
     .max = 4,
     .set = &set_member<&KeyProvision::key_class>},
    {.name = "key_type",
     .type = JType::Int,
     .min = 0,
     .max = 31,
     .set = &set_member<&KeyProvision::key_type>},
    {.name = "value",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](KeyProvision &k, const JValue &v,
                std::string *err) { return set_hex(k.value, v, err); }},
    {.name = "owner",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&KeyProvision::owner>},
    {.name = "attributes",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](KeyProvision &k, const JValue &v,
                std::string *err) { return set_hex(k.attributes, v, err); }},
    {.name = "mechanism",
     .type = JType::Int,
     .min = 0,
     .max = 0xFFFFFFFFLL,
     .set = &set_member<&KeyProvision::mechanism>},
};

// A key put into a partition as it stands (the store's test API).
bool cmd_provision_key(Call &c, std::string *err) {
    json_object *v = member(c, "key", err);
    KeyProvision k;
    if (!v || !read_fields(v, kProvisionFields, &k, "key", err)) return false;
    // A key that is well formed can still be refused by the node. Its status goes into the error
    // text in hex, so a status of 163 reads "refused with 0xA3".
    uint32_t status = c.node->provision_key(k);
    if (status == 0) return true;
    // Large enough for the longest result: "0x", eight digits and the terminator make 11 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", status);
    *err = std::string("refused with ") + text;
    return false;
}

// Every object of a partition with its material, for tests.
bool cmd_objects(Call &c, std::string *err) {
    std::string partition;
    if (!text_member(c, "partition", false, &partition, err)) return false;
    json_object *list = json_object_new_array();
    for (const ObjectListing &o : c.node->objects(partition)) {
        json_object *e = json_object_new_object();
        json_object_object_add(e, "handle", json_object_new_int64(static_cast<int64_t>(o.handle)));
        json_object_object_add(e, "class", json_object_new_int64(o.key_class));
        json_object_object_add(e, "key_type", json_object_new_int64(o.key_type));
        json_object_object_add(e, "token", json_object_new_boolean(o.token));
        json_object_object_add(e, "tombstoned", json_object_new_boolean(o.tombstoned));
        json_object_object_add(e, "owner", json_object_new_int64(o.owner));
        // Added even when no users are listed, so "users" is always an array in the answer.
        json_object *users = json_object_new_array();
        for (uint16_t u : o.users) json_object_array_add(users, json_object_new_int64(u));
        json_object_object_add(e, "users", users);
        // json-c copies the text, which matters here: the string hex_text returns is gone at the
        // end of this statement.
        json_object_object_add(e, "value", json_object_new_string(hex_text(o.value).c_str()));
        json_object_object_add(e, "attributes",
                               json_object_new_string(hex_text(o.attributes).c_str()));
        json_object_array_add(list, e);
    }
    json_object_object_add(c.resp, "objects", list);
    return true;
}

// Puts the four counters directly into the answer beside "ok", not in an object of their own. The
// table of names and values keeps each JSON name next to the field it reports.
bool cmd_resources(Call &c, std::string *) {
    const ResourceCounts n = c.node->resource_counts();
    const std::pair<const char *, size_t> fields[] = {{"opened_sessions", n.opened_sessions},
                                                      {"logged_in", n.logged_in},
                                                      {"contexts", n.contexts},
                                                      {"session_objects", n.session_objects}};
    for (const auto &[name, v] : fields)
        json_object_object_add(c.resp, name, json_object_new_int64(static_cast<int64_t>(v)));
    return true;
}

bool cmd_attestation_key(Call &c, std::string *) {
    json_object_object_add(
        c.resp, "public_key",
        json_object_new_string(hex_text(c.node->attestation_public_key()).c_str()));
    return true;
}

// Lays bytes over an information record (148 HSM, 162 partition) from
// "offset" on, given as hexadecimal "bytes"; "clear": true drops the
// record's overlay first.
bool cmd_info_overlay(Call &c, std::string *err) {
    constexpr int64_t kHsmInfoOverlay = 148, kPartitionInfoOverlay = 162;
    json_object *record = member(c, "record", err);
    if (!record) return false;
    const int64_t r = json_object_get_int64(record);
    if (r != kHsmInfoOverlay && r != kPartitionInfoOverlay) {
        *err = "\"record\" must be 148 or 162";
        return false;
    }
    json_object *clear = nullptr, *offset = nullptr;
    const bool drop =
        json_object_object_get_ex(c.req, "clear", &clear) && json_object_get_boolean(clear);
    std::string hex;
    if (!text_member(c, "bytes", false, &hex, err)) return false;
    std::vector<uint8_t> bytes;
    if (!hex_bytes(hex, &bytes)) {
        *err = "\"bytes\" must be hexadecimal";
        return false;
    }
    int64_t at = 0;
    // "offset" defaults to 0, also when given as null, which json-c reads as 0.
    if (json_object_object_get_ex(c.req, "offset", &offset)) at = json_object_get_int64(offset);
    const int64_t room = r == kHsmInfoOverlay ? 712 : 248;  // the records' sizes
    // Compared with the room left, so no offset can overflow the sum.
    if (at < 0 || at > room || static_cast<int64_t>(bytes.size()) > room - at) {
        *err = "the bytes must lie inside the record";
        return false;
    }
    // The overlay is kept per record as single bytes keyed by offset: bytes AB CD at offset 10 set
    // entries 10 and 11. Entries from earlier commands at other offsets stay unless "clear" is
    // given, and clearing has to come before the new bytes are written or it would drop them too.
    c.node->edit_state([&](HsmState &s) {
        auto &overlay = s.admin.info_overlay[static_cast<uint32_t>(r)];
        if (drop) overlay.clear();
        for (size_t i = 0; i < bytes.size(); ++i)
            overlay[static_cast<uint32_t>(at + static_cast<int64_t>(i))] = bytes[i];
    });
    return true;
}

// The callback runs on the thread that called handle(), before the answer is sent. Over a socket
// that is the serving thread, so the callback must not call ControlServer::stop() itself: the
// thread would be joining itself. It should only signal another thread to do so.
bool cmd_stop(Call &c, std::string *) {
    c.on_stop();
    return true;
}

// One command. needs_node makes handle() refuse the request unless "node" names an existing node;
// a function that uses c.node must have it set, because it does not test the pointer.
struct CommandRow {
    const char *name;
    bool needs_node;
    CommandFn fn;
};

// handle() compares "cmd" with these names exactly, case included. Their order does not matter as
// long as each name occurs once; of two equal names the later row would win.
const CommandRow kCommands[] = {
    {.name = "nodes", .needs_node = false, .fn = &cmd_nodes},
    {.name = "fault", .needs_node = true, .fn = &cmd_fault},
    {.name = "record_fault", .needs_node = true, .fn = &cmd_record_fault},
    {.name = "liveness", .needs_node = true, .fn = &cmd_liveness},
    {.name = "close_after", .needs_node = true, .fn = &cmd_close_after},
    {.name = "clear_faults", .needs_node = true, .fn = &cmd_clear_faults},
    {.name = "set", .needs_node = true, .fn = &cmd_set},
    {.name = "cluster_info", .needs_node = true, .fn = &cmd_cluster_info},
    {.name = "hang", .needs_node = true, .fn = &send_to_scope<&Node::send_hang>},
    {.name = "renegotiate", .needs_node = true, .fn = &send_to_scope<&Node::request_renegotiation>},
    {.name = "close", .needs_node = true, .fn = &send_to_scope<&Node::close_connections>},
    {.name = "refuse", .needs_node = true, .fn = &cmd_refuse},
    {.name = "user", .needs_node = true, .fn = &cmd_user},
    {.name = "unlock_user", .needs_node = true, .fn = &cmd_unlock_user},
    {.name = "observations", .needs_node = false, .fn = &cmd_observations},
    {.name = "counts", .needs_node = true, .fn = &cmd_counts},
    {.name = "provision_key", .needs_node = true, .fn = &cmd_provision_key},
    {.name = "objects", .needs_node = true, .fn = &cmd_objects},
    {.name = "resources", .needs_node = true, .fn = &cmd_resources},
    {.name = "attestation_key", .needs_node = true, .fn = &cmd_attestation_key},
    {.name = "info_overlay", .needs_node = true, .fn = &cmd_info_overlay},
    {.name = "stop", .needs_node = false, .fn = &cmd_stop},
};

}  // namespace

// The thread must be joined before its std::thread member is destroyed, as destroying a joinable
// one ends the process.
ControlServer::~ControlServer() {
    stop();
}

// Opens the listener and the wake pipe, then starts the thread. On failure no thread runs, and
// descriptors already opened stay in the members until stop() or the destructor closes them. Call
// stop() before starting again: assigning to a std::thread that is still joinable ends the
// process.
bool ControlServer::start(uint16_t port, std::string *err) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int one = 1;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The || chain stops at the first call that fails, so errno still belongs to that call when
    // the message is built. getsockname must follow bind: it writes the real port into `sa`, which
    // matters when `port` is 0.
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), len) || listen(listen_fd_, 4) ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) ||
        pipe2(wake_, O_CLOEXEC)) {
        *err = std::string("control interface: ") + std::strerror(errno);
        return false;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

// The byte written here is never read, so the pipe stays readable: serve() sees it and returns,
// then run() sees the same byte at its next poll and ends the thread. The descriptors are closed
// only after the join, when the thread can no longer use them. Set to -1, they are skipped by a
// second call.
void ControlServer::stop() {
    if (thread_.joinable()) {
        (void)!write(wake_[1], "x", 1);
        thread_.join();
    }
    for (int *fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Accepts one client at a time. While serve() runs, further clients wait in the listen backlog.
void ControlServer::run() {
    while (true) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // After an interrupted poll the revents are still the zeros set above, so the loop simply
        // polls again.
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}

// Handles one client until it closes, an error occurs or stop() is called. Bytes are collected in
// `buf` because a read may end in the middle of a line or bring several; run() closes `fd`
// afterwards.
void ControlServer::serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (true) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // Answers every complete line in the order received; an unfinished rest stays in `buf` for
        // the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string out = handle(buf.substr(0, nl)) + "\n";
            buf.erase(0, nl + 1);
            // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a
            // SIGPIPE, which would by default end the whole program. A partial send also ends the
            // connection, since the client would be left with a cut line.
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                return;
        }
        // Tested after the complete lines were taken out, so it bounds only the unfinished rest:
        // once more than 65536 bytes wait without a newline the client is dropped without an
        // answer.
        if (buf.size() > kMaxLine) return;  // no line that long is a command
    }
}

// Always returns an answer, also for text that is not JSON. Each stage runs only if the one before
// succeeded, and `err` alone decides the outcome: the function's bool result is not looked at, so
// a command that fails must fill `err`.
std::string ControlServer::handle(const std::string &line) {
    json_object *req = json_tokener_parse(line.c_str());
    json_object *resp = json_object_new_object();
    json_object_object_add(resp, "ok", json_object_new_boolean(false));  // first in the answer
    std::string err;
    json_object *cmd = nullptr;
    const CommandRow *row = nullptr;
    if (!req || !json_object_is_type(req, json_type_object) ||
        !json_object_object_get_ex(req, "cmd", &cmd) ||
        !json_object_is_type(cmd, json_type_string)) {
        err = "expected a JSON object with \"cmd\"";
    } else {
        for (const CommandRow &r : kCommands)
            if (std::strcmp(r.name, json_object_get_string(cmd)) == 0) row = &r;
        if (!row) err = std::string("unknown command \"") + json_object_get_string(cmd) + "\"";
    }
    Node *node = nullptr;
    json_object *id = nullptr;
    // Skipped for an unknown command, so its error is not replaced by one about the node.
    if (row && row->needs_node) {
        if (json_object_object_get_ex(req, "node", &id) && json_object_is_type(id, json_type_int))
            node = sim_.find_node(static_cast<uint32_t>(json_object_get_int64(id)));
        if (!node) err = "\"node\" must name a node id of this simulator";
    }
    if (err.empty()) {
        Call c{sim_, req, resp, node, on_stop_};
        row->fn(c, &err);
    }
    // Adding an existing key replaces its value in place, so "ok" keeps the first position it was
    // given at the top.
    json_object_object_add(resp, "ok", json_object_new_boolean(err.empty()));
    if (!err.empty()) json_object_object_add(resp, "error", json_object_new_string(err.c_str()));
    // The text belongs to `resp`, so it is copied into `out` before `resp` is released.
    std::string out = json_object_to_json_string_ext(resp, JSON_C_TO_STRING_PLAIN);
    json_object_put(resp);
    if (req) json_object_put(req);
    return out;
}

}  // namespace hsmsim
