// Finding keys: by template (22 from a handle, 191 from a handle, 205 from
// a position in the match list) and listing every key of the partition
// (242, 206, 243). Matches come in object-number order; the answer counts
// every match from the start on and carries as many handles as the caller
// made room for, with 183 when more remain; an officer's find while the
// partition is being backed up matches keys of every owner. Handlers run on the node's loop
// thread over the node's model.
#include <algorithm>

#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "key_bodies.h"
#include "key_factory.h"

namespace hsmsim {

namespace {

constexpr size_t kKeyFindReplyLen = 24, kFindAllEntry = 9;
constexpr uint8_t kFlagTombstoned = 1, kFlagSession = 2, kFlagOwned = 4;

bool same_value(uint32_t id, const AttrBytes &have, const AttrBytes &want) {
    const AttrInfo *info = attr_info(id);
    bool number = info && info->form != AttrForm::Raw && info->form != AttrForm::MValues;
    return number ? stored_number(have) == stored_number(want) && want.size() <= 8 : have == want;
}

// Every criterion of the template holds for the object. The owner count and
// the M values a find template always carries are not criteria.
bool matches(const KeyObject &o, const ParsedTemplate &t) {
    std::map<uint32_t, AttrBytes> attrs = listed_attributes(o, true);
    for (const auto &[id, want] : t.attrs) {
        auto it = attrs.find(id);
        if (it == attrs.end() || !same_value(id, it->second, want)) return false;
    }
    // "users:" asks for keys these users own or are shared with.
    for (uint16_t u : t.users.value_or(std::vector<uint16_t>{}))
        if (o.owner != u && std::find(o.users.begin(), o.users.end(), u) == o.users.end())
            return false;
    for (uint32_t s : t.sessions.value_or(std::vector<uint32_t>{}))
        if (std::find(o.sessions.begin(), o.sessions.end(), s & kSessionMask) == o.sessions.end())
            return false;
    return true;
}

// The reply word (0, or 183 when the room holds fewer than remain), the
// count of all remaining and the entries that fit.
void list_answer(Answer &a, size_t remaining, size_t room, const AttrBytes &entries) {
    uint32_t status = room && remaining > room ? kHsmBufferSmall : 0;
    a.status = status;
    a.data.assign(kKeyFindReplyLen, 0);
    put_be32(a.data.data(), status);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(remaining));
    a.data.insert(a.data.end(), entries.begin(), entries.end());
}

void find_keys(CommandCtx &ctx, const Request &req, Answer &a) {
    FindBody b;
    std::string why;
    if (!parse_find(req.data, req.view.opcode, &b, &why))
        return malformed(ctx, "find key", why, a, kKeyFindReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyFindReplyLen, &c)) return;
    ParsedTemplate t;
    if (uint32_t rc = read_template(b.tmpl, true, &t)) return fail(a, kKeyFindReplyLen, rc);
    // 205 counts positions in the match list; 22 and 191 start at a handle.
    bool by_position = req.view.opcode == 205;
    uint64_t first = by_position ? 0 : (b.start & kNumberMask);
    // An officer backing up the partition sees every key it holds.
    bool backing_up =
        c.user && c.user->spec.type == kUserCO && ctx.state.backup().backing_up.count(c.part->name);
    std::vector<uint64_t> found;
    for (const auto &[number, o] : c.part->objects)
        if (number >= first && (backing_up || seen_by(c, o)) && matches(o, t))
            found.push_back(o.handle());
    size_t skip = by_position ? std::min<uint64_t>(b.start, found.size()) : 0;
    size_t remaining = found.size() - skip;
    size_t room = output_capacity(req.view, 1, kKeyFindReplyLen) / 8;
    AttrBytes entries;
    for (size_t i = 0; i < remaining && i < room; ++i) {
        AttrBytes h = be64_bytes(found[skip + i]);
        entries.insert(entries.end(), h.begin(), h.end());
    }
    list_answer(a, remaining, room, entries);
}

// 242, 206, 243: every key of the partition (of one user when a user id is
// given), tombstoned ones too, each with its flags: bit 0 tombstoned, bit 1
// a session key, bit 2 owned by the caller.
void find_all_keys(CommandCtx &ctx, const Request &req, Answer &a) {
    FindAllBody b;
    std::string why;
    if (!parse_find_all(req.data, &b, &why))
        return malformed(ctx, "find all keys", why, a, kKeyFindReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kKeyFindReplyLen, &c)) return;
    std::vector<const KeyObject *> all;
    for (const auto &[number, o] : c.part->objects)
        if (!b.user || o.may_use(b.user)) all.push_back(&o);
    size_t skip = std::min<size_t>(b.start, all.size());
    size_t remaining = all.size() - skip;
    size_t room = output_capacity(req.view, 1, kKeyFindReplyLen) / kFindAllEntry;
    AttrBytes entries;
    for (size_t i = 0; i < remaining && i < room; ++i) {
        const KeyObject &o = *all[skip + i];
        AttrBytes h = be64_bytes(o.handle());
        entries.insert(entries.end(), h.begin(), h.end());
        entries.push_back(static_cast<uint8_t>((o.tombstoned ? kFlagTombstoned : 0) |
                                               (o.token ? 0 : kFlagSession) |
                                               (o.owner == c.user_id() ? kFlagOwned : 0)));
    }
    list_answer(a, remaining, room, entries);
}

constexpr CommandRow kKeyFindRows[] = {
    request_row(MSG_CLASS_MGMT, 22, &find_keys),
    request_row(MSG_CLASS_MGMT, 191, &find_keys),
    request_row(MSG_CLASS_MGMT, 205, &find_keys),
    request_row(MSG_CLASS_MGMT, 242, &find_all_keys),
    request_row(MSG_CLASS_MGMT, 206, &find_all_keys),
    request_row(MSG_CLASS_MGMT, 243, &find_all_keys),
};

}  // namespace

CommandSpan key_find_commands() {
    return {kKeyFindRows, sizeof kKeyFindRows / sizeof kKeyFindRows[0]};
}

}  // namespace hsmsim
