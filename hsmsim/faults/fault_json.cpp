// JSON declarations of the fault knobs: one row per key, read by the
// declared-field walker. Used by the configuration reader and the control
// interface alike.
#include "fault_json.h"

#include "json_fields.h"

namespace hsmsim {

namespace {

// Turns JSON objects into the fault structures by way of tables, one for each structure read. A
// row gives a key, its JSON type, its bounds and a setter, and the read functions at the end pass
// the matching table to read_fields with the target and a label for errors. Nested values take the
// same path: the command row and set_patches call read_fields again with tables of their own. A
// setter that refuses a value fills *err and returns false. Targets are written as parsing
// proceeds, so after a false result a caller should not rely on their contents.
constexpr int64_t kU32 = 0xFFFFFFFFLL;
// One hour in milliseconds, 60 * 60 * 1000, the upper bound of the rows whose values are given in
// milliseconds.
constexpr int64_t kHour = 3600000;

bool set_scope(Scope &s, const JValue &v, std::string *err) {
    if (parse_scope(v.s, &s)) return true;
    *err = "\"" + v.s + "\" is not any, management or worker";
    return false;
}

// Holds one patch while its object is being read; set_patches then copies it into the fault as an
// offset and bytes pair.
struct Patch {
    size_t offset = 0;
    std::vector<uint8_t> bytes;
};

// The unary + turns a lambda into a plain function pointer, the form the set_member rows have as
// well. Such a setter can therefore capture nothing and must work from its three arguments.
const JField<Patch> kPatchFields[] = {
    {.name = "offset",
     .type = JType::Int,
     .min = 0,
     .max = 65535,
     .set = &set_member<&Patch::offset>},
    {.name = "hex",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](Patch &p, const JValue &v, std::string *err) {
             if (hex_bytes(v.s, &p.bytes)) return true;
             *err = "not an even number of hex digits";
             return false;
         }},
};

// Takes v.obj as an array without checking, so its row has to stay of type Array. Patches are
// appended in array order, after any the fault already holds. If the third of three is bad, the
// error is labelled "patch 2" and the first two are already in f.patches.
bool set_patches(AnswerFault &f, const JValue &v, std::string *err) {
    for (size_t i = 0; i < json_object_array_length(v.obj); ++i) {
        Patch p;
        if (!read_fields(json_object_array_get_idx(v.obj, i), kPatchFields, &p,
                         "patch " + std::to_string(i), err))
            return false;
        f.patches.emplace_back(p.offset, p.bytes);
    }
    return true;
}

// Read only as the nested object of an answer fault's "command" row.
const JField<CommandKey> kCommandFields[] = {
    {.name = "class",
     .type = JType::Class,
     .min = 0,
     .max = 0,
     .set = &set_member<&CommandKey::msg_type>},
    {.name = "opcode",
     .type = JType::Int,
     .min = 0,
     .max = 65535,
     .set = &set_member<&CommandKey::opcode>},
};

// The two length bounds are what remains of 65535 after fixed amounts: 65535 - 56 gives 65479 for
// body_len, and taking off 20 more gives 65459 for masked_len. A change to one of these amounts
// has to be made in both rows. The status and req_id rows go up to kU32, so the full unsigned
// 32-bit range can be declared.
const JField<AnswerFault> kAnswerFields[] = {
    {.name = "command",
     .type = JType::Object,
     .min = 0,
     .max = 0,
     .set =
         +[](AnswerFault &f, const JValue &v, std::string *err) {
             // Read into a local first, so a command object that fails leaves f.command as it was.
             CommandKey key;
             if (!read_fields(v.obj, kCommandFields, &key, "command", err)) return false;
             f.command = key;
             return true;
         }},
    {.name = "step",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](AnswerFault &f, const JValue &v, std::string *err) {
             if (step_from_name(v.s, &f.step)) return true;
             *err = "unknown step \"" + v.s + "\"";
             return false;
         }},
    {.name = "scope",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](AnswerFault &f, const JValue &v,
                std::string *err) { return set_scope(f.scope, v, err); }},
    {.name = "times",
     .type = JType::Int,
     .min = -1,
     .max = 1000000,
     .set = &set_member<&AnswerFault::times>},
    {.name = "header_status",
     .type = JType::Int,
     .min = 0,
     .max = kU32,
     .set = &set_member<&AnswerFault::header_status>},
    {.name = "hsm_status",
     .type = JType::Int,
     .min = 0,
     .max = kU32,
     .set = &set_member<&AnswerFault::hsm_status>},
    {.name = "msg_type",
     .type = JType::Class,
     .min = 0,
     .max = 0,
     .set = &set_member<&AnswerFault::msg_type>},
    {.name = "body_len",
     .type = JType::Int,
     .min = 0,
     .max = 65535 - 56,
     .set = &set_member<&AnswerFault::body_len>},
    {.name = "masked_len",
     .type = JType::Int,
     .min = 0,
     .max = 65535 - 56 - 20,
     .set = &set_member<&AnswerFault::masked_len>},
    {.name = "patches", .type = JType::Array, .min = 0, .max = 0, .set = &set_patches},
    {.name = "plain",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&AnswerFault::plain>},
    {.name = "stall",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&AnswerFault::stall>},
    {.name = "not_run",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&AnswerFault::not_run>},
    {.name = "req_id",
     .type = JType::Int,
     .min = 0,
     .max = kU32,
     .set = &set_member<&AnswerFault::req_id>},
    {.name = "unsolicited_before",
     .type = JType::Class,
     .min = 0,
     .max = 0,
     .set = &set_member<&AnswerFault::unsolicited_before>},
    {.name = "other_opcode_first",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&AnswerFault::other_opcode_first>},
    {.name = "delay_ms",
     .type = JType::Int,
     .min = 0,
     .max = kHour,
     .set = &set_member<&AnswerFault::delay>},
};

// short_len starts at 1, so a length of zero cannot be declared, and seq stops at INT64_MAX, the
// largest value a signed 64-bit bound can express.
const JField<RecordFault> kRecordFields[] = {
    {.name = "kind",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](RecordFault &f, const JValue &v, std::string *err) {
             // The words accepted in JSON and their kinds. A new kind needs an entry here and its
             // word in the error text below, which is written out by hand. Matching is exact, case
             // included, and an unknown word leaves f.kind alone.
             static const std::pair<const char *, RecordFaultKind> kinds[] = {
                 {"swap", RecordFaultKind::SwapNextTwo},  {"replay", RecordFaultKind::Replay},
                 {"withhold", RecordFaultKind::Withhold}, {"corrupt", RecordFaultKind::Corrupt},
                 {"short", RecordFaultKind::Short},       {"skip", RecordFaultKind::Skip}};
             for (const auto &[name, kind] : kinds) {
                 if (v.s == name) {
                     f.kind = kind;
                     return true;
                 }
             }
             *err = "\"" + v.s + "\" is not swap, replay, withhold, corrupt, short or skip";
             return false;
         }},
    {.name = "scope",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](RecordFault &f, const JValue &v,
                std::string *err) { return set_scope(f.scope, v, err); }},
    {.name = "seq",
     .type = JType::Int,
     .min = 0,
     .max = INT64_MAX,
     .set = &set_member<&RecordFault::seq>},
    {.name = "hold_ms",
     .type = JType::Int,
     .min = 0,
     .max = kHour,
     .set = &set_member<&RecordFault::hold>},
    {.name = "short_len",
     .type = JType::Int,
     .min = 1,
     .max = 40,
     .set = &set_member<&RecordFault::short_len>},
};

// ping_scope goes through the same set_scope as the other scope rows, so scope names mean the same
// in each table.
const JField<Liveness> kLivenessFields[] = {
    {.name = "ignore_pings",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&Liveness::ignore_pings>},
    {.name = "ping_scope",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](Liveness &l, const JValue &v,
                std::string *err) { return set_scope(l.ping_scope, v, err); }},
    {.name = "ping_delay_ms",
     .type = JType::Int,
     .min = 0,
     .max = kHour,
     .set = &set_member<&Liveness::ping_delay>},
    {.name = "engine_ms",
     .type = JType::Int,
     .min = 0,
     .max = kHour,
     .set = &set_member<&Liveness::engine_time>},
};

// worker_index may be -1 besides 0 to 31, while messages begins at 1, so a count of zero is
// refused.
const JField<CloseAfter> kCloseFields[] = {
    {.name = "scope",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set = +[](CloseAfter &c, const JValue &v,
                std::string *err) { return set_scope(c.scope, v, err); }},
    {.name = "worker_index",
     .type = JType::Int,
     .min = -1,
     .max = 31,
     .set = &set_member<&CloseAfter::worker_index>},
    {.name = "messages",
     .type = JType::Int,
     .min = 1,
     .max = INT32_MAX,
     .set = &set_member<&CloseAfter::messages>},
};

// node_id and zone_id span the whole signed 32-bit range, so negative ids can be declared; the two
// port rows allow 0 as well as real port numbers.
const JField<ClusterEntry> kEntryFields[] = {
    {.name = "host",
     .type = JType::String,
     .min = 0,
     .max = 0,
     .set =
         +[](ClusterEntry &e, const JValue &v, std::string *err) {
             // Stored before the length is tested: 127 characters pass, 128 are refused. On
             // refusal the long name stays in e, which read_cluster_entries then drops without
             // adding it to the list.
             e.host = v.s;
             if (v.s.size() < 128) return true;
             *err = "longer than 127 characters";
             return false;
         }},
    {.name = "port",
     .type = JType::Int,
     .min = 0,
     .max = 65535,
     .set = &set_member<&ClusterEntry::port>},
    {.name = "node_id",
     .type = JType::Int,
     .min = INT32_MIN,
     .max = INT32_MAX,
     .set = &set_member<&ClusterEntry::node_id>},
    {.name = "zone_id",
     .type = JType::Int,
     .min = INT32_MIN,
     .max = INT32_MAX,
     .set = &set_member<&ClusterEntry::zone_id>},
    {.name = "enabled",
     .type = JType::Bool,
     .min = 0,
     .max = 0,
     .set = &set_member<&ClusterEntry::enabled>},
    {.name = "util_port",
     .type = JType::Int,
     .min = 0,
     .max = 65535,
     .set = &set_member<&ClusterEntry::util_port>},
};

}  // namespace

// Names match exactly, case included. An unknown name returns false and leaves *out untouched, so
// a scope set beforehand survives.
bool parse_scope(const std::string &name, Scope *out) {
    if (name == "any")
        *out = Scope::Any;
    else if (name == "management")
        *out = Scope::Management;
    else if (name == "worker")
        *out = Scope::Worker;
    else if (name == "utility")
        *out = Scope::Utility;
    else
        return false;
    return true;
}

bool read_answer_fault(json_object *o, AnswerFault *out, std::string *err) {
    return read_fields(o, kAnswerFields, out, "fault", err);
}

bool read_record_fault(json_object *o, RecordFault *out, std::string *err) {
    return read_fields(o, kRecordFields, out, "record fault", err);
}

bool read_liveness(json_object *o, Liveness *out, std::string *err) {
    return read_fields(o, kLivenessFields, out, "liveness", err);
}

bool read_close_after(json_object *o, CloseAfter *out, std::string *err) {
    return read_fields(o, kCloseFields, out, "close_after", err);
}

bool read_cluster_entries(json_object *array, std::vector<ClusterEntry> *out, std::string *err) {
    // json_object_array_length needs a real array, so the type is tested first; a null object
    // fails here too.
    if (!json_object_is_type(array, json_type_array)) {
        *err = "entries: expected an array";
        return false;
    }
    for (size_t i = 0; i < json_object_array_length(array); ++i) {
        // A fresh entry for each element, so a key left out of one does not inherit the value of
        // the element before it.
        ClusterEntry e;
        if (!read_fields(json_object_array_get_idx(array, i), kEntryFields, &e,
                         "entry " + std::to_string(i), err))
            return false;
        // Entries are added to what *out already holds, and those read before a bad element stay
        // there. A caller wanting all or nothing should read into an empty vector and keep it only
        // on true. An empty array succeeds and adds nothing.
        out->push_back(e);
    }
    return true;
}

}  // namespace hsmsim
