// Declarations and reader of the program configuration. Node keys are one
// table; "defaults" and each entry of "nodes" are read through it in turn.
#include "config_json.h"

#include <arpa/inet.h>

#include <cstring>

#include "attestation.h"
#include "fault_json.h"
#include "json_fields.h"
#include "node.h"

namespace hsmsim {

namespace {

using NodeSetter = bool (*)(ProgramNode &, const JValue &, std::string *);

// Reads each element into a fresh T, so nothing carries over between items. Items are appended and
// out is not cleared first: when a key appears in both "defaults" and a node's entry, the node's
// items follow the default ones, whereas set_partitions replaces its list. On the first bad
// element the reader's message is passed up as it is, and the items read before it stay in out.
template <typename T, typename Reader>
bool read_list(json_object *array, std::vector<T> *out, Reader reader, std::string *err) {
    for (size_t i = 0; i < json_object_array_length(array); ++i) {
        T item;
        if (!reader(json_object_array_get_idx(array, i), &item, err)) return false;
        out->push_back(item);
    }
    return true;
}

// Keys of the "tls" object. The "tls" entry of kNodeFields hands these setters the node's own
// n.cfg.tls, not a temporary, so "defaults" and the node's entry write to the same object.
const JField<OuterTls> kTlsFields[] = {
    {.name = "enabled",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&OuterTls::enabled>},
    {.name = "tls12_only",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&OuterTls::tls12_only>},
    {.name = "cert",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&OuterTls::cert>},
    {.name = "key", .type = JType::String, .min = 0, .max = 0, .set = &set_member<&OuterTls::key>},
    {.name = "client_ca",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&OuterTls::client_ca>},
    {.name = "verify_client",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&OuterTls::verify_client>},
    {.name = "ciphers",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&OuterTls::ciphers>},
};

// Keys of the "e2e" object, written straight into n.cfg.e2e in the same way as the "tls" table.
// The numeric entry carries a real range; the String entries leave min and max at 0.
const JField<E2eTls> kE2eFields[] = {
    {.name = "cert", .type = JType::String, .min = 0, .max = 0, .set = &set_member<&E2eTls::cert>},
    {.name = "key", .type = JType::String, .min = 0, .max = 0, .set = &set_member<&E2eTls::key>},
    {.name = "ciphers",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&E2eTls::ciphers>},
    {.name = "client_ca",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&E2eTls::client_ca>},
    {.name = "curve_nid",
     .type = JType::Int,
     .min = 1,
     .max = 65535,
     .set = &set_member<&E2eTls::curve_nid>},
    {.name = "owner_ca",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_member<&E2eTls::owner_ca>},
};

const JField<UserSpec> kUserFields[] = {
    {.name = "name",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](UserSpec &u, const JValue &v, std::string *err) {
             // The value is stored before it is checked. That is harmless because read_users drops
             // the whole UserSpec when a setter returns false. The limit is in bytes, as size()
             // counts them: 31 ASCII letters pass, while 16 letters of two bytes each make 32 and
             // fail.
             u.name = v.s;
             if (!v.s.empty() && v.s.size() <= 31) return true;
             *err = "must be 1 to 31 characters";
             return false;
         }},
    {.name = "type",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](UserSpec &u, const JValue &v, std::string *err) {
             // The lookup writes u.type itself and reports whether the name was known, so a new
             // user type needs both the lookup and the list in this message changed.
             if (user_type_from_name(v.s, &u.type)) return true;
             *err = "\"" + v.s + "\" is not CU, CO, PCO, HMCO, AU or PRECO";
             return false;
         }},
    {.name = "password",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](UserSpec &u, const JValue &v, std::string *err) {
             // Both ends are inclusive: 7 and 32 bytes pass, 6 and 33 do not. As with the name, a
             // refused value goes away with the discarded UserSpec.
             u.password = v.s;
             if (v.s.size() >= 7 && v.s.size() <= 32) return true;
             *err = "must be 7 to 32 characters";
             return false;
         }},
    {.name = "two_factor",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&UserSpec::two_factor>},
};

// Reads the "users" array of one partition. Each entry is filled through kUserFields, checked for
// required keys and compared with the users already accepted, and only then appended. The index
// goes into the message, so the second entry is reported as users[1].
bool read_users(PartitionSpec &p, const JValue &v, std::string *err) {
    for (size_t i = 0; i < json_object_array_length(v.obj); ++i) {
        UserSpec u;
        std::string where = "users[" + std::to_string(i) + "]";
        if (!read_fields(json_object_array_get_idx(v.obj, i), kUserFields, &u, where, err))
            return false;
        // The setters refuse empty values for both keys, so an empty member here means the key was
        // left out. "type" and "two_factor" are not required and keep the UserSpec defaults.
        if (u.name.empty() || u.password.empty()) {
            *err = where + ": \"name\" and \"password\" are required";
            return false;
        }
        // Only the name is compared, so one name cannot appear twice in a partition even with
        // different types. The search covers this partition's list alone, so another partition may
        // use the same name.
        for (const UserSpec &other : p.users) {
            if (other.name == u.name) {
                *err = where + ": user \"" + u.name + "\" is listed twice";
                return false;
            }
        }
        p.users.push_back(std::move(u));
    }
    return true;
}

// Keys of one entry of "partitions". "users" nests a further table: its setter, read_users, runs
// kUserFields over each element.
const JField<PartitionSpec> kPartitionFields[] = {
    {.name = "name",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](PartitionSpec &p, const JValue &v, std::string *err) {
             p.name = v.s;
             if (!v.s.empty() && v.s.size() <= 15) return true;
             *err = "must be 1 to 15 characters";
             return false;
         }},
    {.name = "login_fail_limit",
     .type = JType::Int,
     .min = 1,
     .max = 20,
     .set = &set_member<&PartitionSpec::login_fail_limit>},
    {.name = "users", .type = JType::Array, .min = 0, .max = 0, .set = &read_users},
};

// Builds each partition in a local object and appends it once it has a name that no earlier entry
// uses. Since the old list is cleared first, an empty array leaves the node with no partitions.
// After a failure the list holds the entries accepted so far, so callers must discard the node, as
// read_nodes does.
bool set_partitions(ProgramNode &n, const JValue &v, std::string *err) {
    n.cfg.partitions.clear();  // a node's own list replaces the defaults'
    for (size_t i = 0; i < json_object_array_length(v.obj); ++i) {
        PartitionSpec p;
        std::string where = "partitions[" + std::to_string(i) + "]";
        if (!read_fields(json_object_array_get_idx(v.obj, i), kPartitionFields, &p, where, err))
            return false;
        // The "name" setter refuses an empty string, so this catches an entry without the key. A
        // partition without "users" is accepted.
        if (p.name.empty()) {
            *err = where + ": \"name\" is required";
            return false;
        }
        for (const PartitionSpec &other : n.cfg.partitions) {
            if (other.name == p.name) {
                *err = where + ": partition \"" + p.name + "\" is listed twice";
                return false;
            }
        }
        n.cfg.partitions.push_back(std::move(p));
    }
    return true;
}

// A text of the node's configuration of at most `Max` characters.
template <std::string NodeConfig::*M, size_t Max>
bool set_text(ProgramNode &n, const JValue &v, std::string *err) {
    // Assigned before the length test, so on failure the member holds the overlong text and the
    // caller has to drop the object. An empty text is accepted, unlike the partition name. With
    // Max 33, a text of 33 bytes passes and one of 34 is refused.
    n.cfg.*M = v.s;
    if (v.s.size() <= Max) return true;
    *err = "longer than " + std::to_string(Max) + " characters";
    return false;
}

bool set_version(ProgramNode &n, const JValue &v, std::string *err) {
    // The count must be exact, because the loop below reads indexes 0 to 4 without testing the
    // length again.
    if (json_object_array_length(v.obj) != 5) {
        *err = "expected 5 numbers (major, minor, patch, build, tag)";
        return false;
    }
    for (size_t i = 0; i < 5; ++i) {
        json_object *e = json_object_array_get_idx(v.obj, i);
        int64_t x = json_object_get_int64(e);
        // The type test is needed because json_object_get_int64 converts other types: the string
        // "7" would give 7 and 2.5 would give 2. A null element fails it too. The range test makes
        // the cast to uint8_t below lossless; 256 would otherwise become 0.
        if (!json_object_is_type(e, json_type_int) || x < 0 || x > 255) {
            *err = "each number must be 0..255";
            return false;
        }
        n.cfg.version[i] = static_cast<uint8_t>(x);
    }
    return true;
}

// Element reader for read_list, used by "refused_approvers" and "backup_completeness". It applies
// the same 1 to 31 byte limit as a user's "name".
bool read_user_name(json_object *e, std::string *out, std::string *err) {
    // json_object_get_string would return the JSON text of a non-string, turning the number 12
    // into "12". Mapping such elements to an empty string sends them to the refusal below.
    const char *name = json_object_is_type(e, json_type_string) ? json_object_get_string(e) : "";
    *out = name;
    if (!out->empty() && out->size() <= 31) return true;
    *err = "each name must be 1 to 31 characters";
    return false;
}

// Table for a node's settings, used three times: for "defaults", for each entry of "nodes", and
// for the runtime settings, where kRuntimeKeys first narrows the accepted keys. A setter must
// therefore cope with a node that already holds values.
const JField<ProgramNode> kNodeFields[] = {
    {.name = "node_id",
     .type = JType::Int,
     .min = 0,
     .max = 31,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *) {
             // 0 is a valid id, so the number alone cannot show whether the key was given.
             // read_nodes relies on this flag to require it.
             n.has_id = true;
             n.cfg.node_id = static_cast<uint32_t>(v.i);
             return true;
         }},
    {.name = "zone_id",
     .type = JType::Int,
     .min = 0,
     .max = 0xFFFFFFFFLL,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::zone_id>},
    {.name = "address",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             n.cfg.address = v.s;
             if (is_loopback_literal(v.s)) return true;
             *err = "\"" + v.s + "\" is not a loopback address (127.x.x.x or ::1)";
             return false;
         }},
    {.name = "port",
     .type = JType::Int,
     .min = 0,
     .max = 65535,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::port>},
    {.name = "util_port",
     .type = JType::Int,
     .min = 0,
     .max = 65535,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::util_port>},
    {.name = "partition",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             // The bounds match those of "name" in kPartitionFields, so any accepted partition
             // name fits here. Change the two together.
             n.cfg.partition = v.s;
             if (!v.s.empty() && v.s.size() <= 15) return true;
             *err = "must be 1 to 15 characters";
             return false;
         }},
    {.name = "fips_state",
     .type = JType::Int,
     .min = 0,
     .max = 255,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::fips_state>},
    {.name = "awpay_mode",
     .type = JType::Int,
     .min = 0,
     .max = 255,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::awpay_mode>},
    {.name = "firmware",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_text<&NodeConfig::firmware, 439>},
    // The HSM information's label and serial number texts (fields of 50
    // and 34 bytes with their NUL).
    {.name = "hsm_label",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_text<&NodeConfig::hsm_label, 49>},
    {.name = "second_factor_key",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_text<&NodeConfig::second_factor_key, 4095>},
    {.name = "mutual_auth_cert",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_text<&NodeConfig::mutual_auth_cert, 4095>},
    {.name = "hsm_serial",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = &set_text<&NodeConfig::hsm_serial, 33>},
    {.name = "idleness",
     .type = JType::Int,
     .min = 0,
     .max = 65535,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::idleness>},
    {.name = "reorder_records",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::reorder_records>},
    {.name = "update_needs_reboot",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::update_needs_reboot>},
    {.name = "registration_logged_in",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::registration_logged_in>},
    {.name = "context_low_bits",
     .type = JType::Int,
     .min = 0,
     .max = 1023,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::context_low_bits>},
    {.name = "des3_usage_limit",
     .type = JType::Int,
     .min = 0,
     .max = 0x7FFFFFFF,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::des3_usage_limit>},
    {.name = "token_limit",
     .type = JType::Int,
     .min = 1,
     .max = 1024,
     .set = &set_nested<&ProgramNode::cfg, &NodeConfig::token_limit>},
    {.name = "refused_approvers",
     .type = JType::Array,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             return read_list(v.obj, &n.cfg.refused_approvers, read_user_name, err);
         }},
    {.name = "backup_completeness",
     .type = JType::Array,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             return read_list(v.obj, &n.cfg.backup_completeness, read_user_name, err);
         }},
    {.name = "version", .type = JType::Array, .min = 0, .max = 0, .set = &set_version},
    {.name = "partitions", .type = JType::Array, .min = 0, .max = 0, .set = &set_partitions},
    {.name = "tls",
     .type = JType::Object,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             return read_fields(v.obj, kTlsFields, &n.cfg.tls, "tls", err);
         }},
    {.name = "e2e",
     .type = JType::Object,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             return read_fields(v.obj, kE2eFields, &n.cfg.e2e, "e2e", err);
         }},
    {.name = "faults",
     .type = JType::Array,
     .min = 0,
     .max = 0,
     .set = +[](ProgramNode &n, const JValue &v,
                std::string *err) { return read_list(v.obj, &n.faults, read_answer_fault, err); }},
    {.name = "record_faults",
     .type = JType::Array,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             return read_list(v.obj, &n.record_faults, read_record_fault, err);
         }},
    {.name = "liveness",
     .type = JType::Object,
     .min = 0,
     .max = 0,
     .set = +[](ProgramNode &n, const JValue &v,
                std::string *err) { return read_liveness(v.obj, &n.liveness, err); }},
    {.name = "close_after",
     .type = JType::Array,
     .min = 0,
     .max = 0,
     .set =
         +[](ProgramNode &n, const JValue &v, std::string *err) {
             return read_list(v.obj, &n.close_after, read_close_after, err);
         }},
    {.name = "refuse_connections",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&ProgramNode::refuse_connections>},
};

// Keys that apply_runtime_settings lets through. Each must also exist in kNodeFields, which does
// the actual reading, so making a setting changeable takes an entry in both places.
constexpr const char *kRuntimeKeys[] = {
    "zone_id",  "partition", "fips_state",          "awpay_mode",
    "firmware", "idleness",  "backup_completeness", "version"};

// Collects the top-level keys before any node is read. The "defaults" and "nodes" objects are only
// remembered here, so their order in the file, and that of the keys, does not matter. Both
// pointers refer to the parsed tree and are valid until read_program_config releases it.
struct TopLevel {
    ProgramConfig *out;
    json_object *defaults = nullptr;
    json_object *nodes = nullptr;
};

// A 32-byte key as 64 hexadecimal digits.
bool key_of(const JValue &v, std::vector<uint8_t> *out, std::string *err) {
    // Decodes into a local buffer, so a refused text leaves the key in out as it was. Two digits
    // make one byte, so the length test of 64 is what fixes the key at 32 bytes.
    std::vector<uint8_t> key;
    if (v.s.size() == 64 && hex_bytes(v.s, &key)) {
        *out = std::move(key);
        return true;
    }
    *err = "expected 64 hexadecimal digits";
    return false;
}

const JField<TopLevel> kTopFields[] = {
    {.name = "control_port",
     .type = JType::Int,
     .min = -1,
     .max = 65535,
     .set =
         +[](TopLevel &t, const JValue &v, std::string *) {
             // The declared range of -1 to 65535 fits an int, so the cast loses nothing.
             t.out->control_port = static_cast<int>(v.i);
             return true;
         }},
    {.name = "defaults",
     .type = JType::Object,
     .min = 0,
     .max = 0,
     .set = &set_member<&TopLevel::defaults>},
    {.name = "nodes",
     .type = JType::Array,
     .min = 0,
     .max = 0,
     .set = &set_member<&TopLevel::nodes>},
    {.name = "masking_key",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](TopLevel &t, const JValue &v,
                std::string *err) { return key_of(v, &t.out->keys.masking_key, err); }},
    {.name = "user_kek",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](TopLevel &t, const JValue &v,
                std::string *err) { return key_of(v, &t.out->keys.user_kek, err); }},
    {.name = "backup_key",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](TopLevel &t, const JValue &v,
                std::string *err) { return key_of(v, &t.out->keys.backup_key, err); }},
    {.name = "firmware_key",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](TopLevel &t, const JValue &v,
                std::string *err) { return key_of(v, &t.out->keys.firmware_key, err); }},
    {.name = "attestation_key",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](TopLevel &t, const JValue &v, std::string *err) {
             t.out->keys.attestation_key = v.s;
             // The configuration keeps the text itself; the result of attestation_key is used here
             // just to test that the text leads to a usable key, so a bad one is reported at
             // start.
             if (!v.s.empty() && attestation_key(v.s)) return true;
             *err = "\"" + v.s + "\" holds no RSA-2048 private key in PEM";
             return false;
         }},
};

// Builds the nodes from the remembered "defaults" and "nodes" objects. It must run after the whole
// top level has been read, because it copies the cluster keys into each node.
bool read_nodes(const TopLevel &top, std::string *err) {
    // A missing "nodes" key counts as zero nodes and gets the same message as an empty array. The
    // upper limit of 32 equals the number of ids in the range 0 to 31.
    size_t n = top.nodes ? json_object_array_length(top.nodes) : 0;
    if (n == 0 || n > 32) {
        *err = "\"nodes\" must list 1 to 32 nodes";
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        ProgramNode pn;
        std::string where = "nodes[" + std::to_string(i) + "]";
        // The defaults are read again into each new node, and the node's own entry second, so that
        // its values overwrite them. Swapping the two calls would let the defaults win. A mistake
        // in "defaults" is reported under that name while the first node is being read.
        if ((top.defaults && !read_fields(top.defaults, kNodeFields, &pn, "defaults", err)) ||
            !read_fields(json_object_array_get_idx(top.nodes, i), kNodeFields, &pn, where, err))
            return false;
        if (!pn.has_id) {
            *err = where + ": \"node_id\" is required";
            return false;
        }
        pn.cfg.keys = top.out->keys;
        // Nodes are appended one at a time, so a failure at nodes[2] leaves two nodes in the
        // result.
        top.out->nodes.push_back(std::move(pn));
    }
    return true;
}

}  // namespace

bool is_loopback_literal(const std::string &address) {
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Parses the file, reads the top-level keys, then builds the nodes. On failure out may already
// hold some of the values, so use it only when the result is true.
bool read_program_config(const std::string &path, ProgramConfig *out, std::string *err) {
    json_object *root = json_object_from_file(path.c_str());
    if (!root) {
        *err = path + ": " + json_util_get_last_err();
        return false;
    }
    TopLevel top{out};
    std::string why;
    // The && keeps read_nodes from running on a top level that failed. Messages are gathered in a
    // separate string so that the path is put in front in one place.
    bool ok = read_fields(root, kTopFields, &top, "configuration", &why) && read_nodes(top, &why);
    // Released only now because top.defaults and top.nodes point into this tree. This one call
    // serves both success and failure, which is why the result is kept in ok instead of returning
    // early.
    json_object_put(root);
    if (!ok) *err = path + ": " + why;
    return ok;
}

bool apply_runtime_settings(json_object *o, NodeConfig *cfg, std::string *err) {
    // This has to come before the loop: json_object_object_foreach expects an object and would
    // follow a null table for other types.
    if (!json_object_is_type(o, json_type_object)) {
        *err = "settings: expected an object";
        return false;
    }
    json_object_object_foreach(o, key, val) {
        (void)val;
        bool allowed = false;
        // Every key is checked before a single value is read, so one forbidden key refuses the
        // whole request. For example, "idleness" together with "port" changes neither.
        for (const char *k : kRuntimeKeys) allowed = allowed || std::strcmp(k, key) == 0;
        if (!allowed) {
            *err = "settings: \"" + std::string(key) + "\" cannot change while running";
            return false;
        }
    }
    // Works on a copy of the current settings, so keys that are not mentioned keep their values.
    // The copy is written back only after all fields were read, which leaves cfg untouched when a
    // value is refused.
    ProgramNode pn;
    pn.cfg = *cfg;
    if (!read_fields(o, kNodeFields, &pn, "settings", err)) return false;
    *cfg = pn.cfg;
    return true;
}

// Hands the configured faults to the node's fault set, where the overloads of add tell the three
// kinds apart by type. They are added to the set, so calling this twice for one node would submit
// each of them twice.
bool apply_initial_faults(Node &node, const ProgramNode &pn, std::string *err) {
    for (const AnswerFault &f : pn.faults) node.faults().add(f);
    for (const RecordFault &f : pn.record_faults) node.faults().add(f);
    for (const CloseAfter &c : pn.close_after) node.faults().add(c);
    node.faults().set_liveness(pn.liveness);
    // The node is called only when refusal was configured; otherwise the result is true and err
    // stays untouched. If the call fails, its result is returned, with the faults above already
    // installed.
    return !pn.refuse_connections || node.set_refuse_connections(true, err);
}

}  // namespace hsmsim
