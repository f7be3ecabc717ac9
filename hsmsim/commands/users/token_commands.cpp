// The quorum (M of N) commands of a partition: M values (163, 164), get a
// token or what the node holds of one (218), approve (219), list (220),
// delete (222) and the validity settings (224). Tokens name this node;
// an approval counts when its approver is an existing user of its type not
// yet counted for the token. An approver with a registered quorum key must
// have signed the token (PKCS#1 v1.5 over SHA-256 of its 80 bytes); for
// the others signatures are not checked, and approvers the node's
// configuration refuses stand for bad ones. Answers as the
// management tools read them, lengths big-endian. Loop thread only.
#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "command_table.h"
#include "key_access.h"
#include "signature_check.h"

namespace hsmsim {

namespace {

using Clock = std::chrono::steady_clock;

// Layout sums that must stay in step: a get-token body is 24 + 80 = 104 bytes, an approve body
// adds two 16-bit counts and ends its head at 112, and an approval record is 1 type byte + 32 name
// bytes + 256 signature bytes = 289, which puts the signature at 33.
constexpr size_t kTokenReplyLen = 16, kTokenLen = 80, kTokenBody = 104, kTemplateAt = 24,
                 kInfoHead = 84, kNameField = 32, kApproveBody = 112, kApprovalLen = 289,
                 kApproveReply = 24, kTokenListReply = 20, kDeleteHead = 24, kTimeoutBody = 28,
                 kTimeoutReply = 24, kMBody = 20, kApprovalAt = 33, kApprovalSigLen = 256;
constexpr uint32_t kHsmTokenNotFound = 0xA9, kHsmTokenLimit = 0xAB, kHsmInvalidApprover = 0xD3,
                   kHsmApproverCounted = 0xD4, kHsmBadApproval = 0x9B;
// Tested as single bits of the get-token flag word; when the info bit is set, the create bit is
// not looked at.
constexpr uint32_t kTokenInfo = 1, kCleanAndCreate = 4;
// Compared with the whole flag word, not bit by bit, so a combination such as 6 is refused as
// malformed.
constexpr uint32_t kDeleteGiven = 0, kDeletePartition = 2, kDeleteUser = 4, kDeleteKey = 8;

// A name that fills its field needs no terminator: the scan stops at the field's end, so 32 bytes
// without a zero give a 32-character name.
std::string token_field_text(const uint8_t *p, size_t field) {
    return std::string(reinterpret_cast<const char *>(p),
                       strnlen(reinterpret_cast<const char *>(p), field));
}

// Writes only the bytes that carry a value, so the caller must pass 80 zeroed bytes; 16 to 31 and
// the rest of the name field are left as they were. The name is cut at 31 bytes to keep a
// terminating zero. Approval signatures are checked over these same bytes, so a change of layout
// here also changes what approvers must sign.
void put_token(uint8_t *p, uint32_t node, const QuorumToken &t) {
    put_be16(p, t.id);
    put_be16(p + 2, t.service);
    put_be32(p + 4, node);
    put_be64(p + 8, t.key);
    std::memcpy(p + 32, t.user.data(), std::min(t.user.size(), kNameField - 1));
    put_be64(p + 64, t.validity);
    put_be64(p + 72, t.validity2);
}

// 84 bytes plus 32 for each approver, so a token with two approvals takes 148. Buffers for
// put_info are sized with this, and the two must agree.
size_t info_len(const QuorumToken &t) {
    return kInfoHead + kNameField * t.approvers.size();
}

// Needs info_len(t) zeroed bytes at p. Approvers appear by name only, in the order they were
// counted; their type is not written.
void put_info(uint8_t *p, uint32_t node, const QuorumToken &t) {
    put_token(p, node, t);
    put_be16(p + 80, static_cast<uint16_t>(t.approvers.size()));
    put_be16(p + 82, t.required);
    for (size_t i = 0; i < t.approvers.size(); ++i) {
        const std::string &n = t.approvers[i].second;
        std::memcpy(p + kInfoHead + kNameField * i, n.data(), std::min(n.size(), kNameField - 1));
    }
}

// The token an 80-byte record names on this node: its id under this
// node's id.
QuorumToken *find_token(CommandCtx &ctx, Partition &part, const uint8_t *rec) {
    // A record issued by another node is no error here, it simply finds nothing. The pointer
    // returned goes into the partition's token vector and holds only until a token is added or
    // erased.
    if (get_be32(rec + 4) != ctx.state.node_id()) return nullptr;
    uint16_t id = get_be16(rec);
    for (QuorumToken &t : part.quorum.tokens)
        if (t.id == id) return &t;
    return nullptr;
}

// When this returns false the refusal has already been passed to malformed, so the caller only has
// to return. len is the reply length of the calling command.
bool service_ok(CommandCtx &ctx, uint32_t service, Answer &a, size_t len) {
    if (service <= kLastService) return true;
    malformed(ctx, "quorum command", "service " + std::to_string(service), a, len);
    return false;
}

// The M value is the low byte of the big-endian word at 8, hence index 11. A service that was
// never given a value reads as 0.
void get_m_value(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kMBody)
        return malformed(ctx, "get M value", "body size", a, kTokenReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kTokenReplyLen, &c)) return;
    uint32_t service = get_be32(req.data.data() + 16);
    if (!service_ok(ctx, service, a, kTokenReplyLen)) return;
    a.data.assign(kTokenReplyLen, 0);
    auto it = c.part->quorum.m_values.find(static_cast<uint16_t>(service));
    a.data[11] = it == c.part->quorum.m_values.end() ? 0 : it->second;
}

void set_m_value(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kMBody)
        return malformed(ctx, "set M value", "body size", a, kTokenReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kTokenReplyLen, &c)) return;
    // Reading M values needs no particular user type, but changing one needs a logged-in user of
    // one of these two types.
    if (!c.user || (c.user->spec.type != kUserCO && c.user->spec.type != kUserPCO))
        return fail(a, kTokenReplyLen, kHsmNotAuthorized);
    uint32_t m = get_be32(req.data.data()), service = get_be32(req.data.data() + 16);
    if (!service_ok(ctx, service, a, kTokenReplyLen)) return;
    // M is kept in one byte: 255 is accepted, while 256 would be stored as 0 if it were not
    // refused here.
    if (m > 0xFF) return malformed(ctx, "set M value", "M " + std::to_string(m), a, kTokenReplyLen);
    c.part->quorum.m_values[static_cast<uint16_t>(service)] = static_cast<uint8_t>(m);
    a.data.assign(kTokenReplyLen, 0);
}

// A new token for the template's service, key and user; at the limit, flag
// 4 first drops the tokens whose validity ran out.
void issue_token(CommandCtx &ctx, const KeyCaller &c, const uint8_t *body, Answer &a,
                 uint32_t room) {
    const uint8_t *t = body + kTemplateAt;
    uint32_t flags = get_be32(body + 8);
    QuorumState &q = c.part->quorum;
    QuorumToken tok;
    tok.service = get_be16(t + 2);
    if (!service_ok(ctx, tok.service, a, kTokenReplyLen)) return;
    // For other services the key bytes of the template are ignored.
    if (tok.service == kServiceUseKey || tok.service == kServiceManageKey)
        tok.key = get_be64(t + 8);
    tok.user = token_field_text(t + 32, kNameField);
    if (!c.part->find(tok.user)) return fail(a, kTokenReplyLen, kHsmInvalidApprover);
    Clock::time_point now = Clock::now();
    // Cleaning happens only at the limit and only with the flag; otherwise tokens whose time ran
    // out keep counting against the limit. The limit is tested again afterwards, as there may have
    // been nothing to drop.
    if (q.tokens.size() >= ctx.cfg.token_limit && (flags & kCleanAndCreate))
        q.tokens.erase(std::remove_if(q.tokens.begin(), q.tokens.end(),
                                      [now](const QuorumToken &x) { return x.timed_out(now); }),
                       q.tokens.end());
    if (q.tokens.size() >= ctx.cfg.token_limit) return fail(a, kTokenReplyLen, kHsmTokenLimit);
    // Checked before an id is taken and the token stored, so a caller that retries with a larger
    // buffer has not used up a slot. The refusal still gives the needed length at 8.
    if (room < kTokenLen) {
        fail(a, kTokenReplyLen, kHsmBufferSmall);
        put_be32(a.data.data() + 8, kTokenLen);
        return;
    }
    // The second increment runs only when the first one wraps to 0, so that 0 is skipped and the
    // next token gets id 1.
    tok.id = ++q.last_token_id ? q.last_token_id : ++q.last_token_id;
    // The validity settings and the M value are copied at issue. Later changes to the partition's
    // settings leave this token as it is, which also keeps the signed record stable.
    tok.validity = q.creation_timeout;
    tok.validity2 = q.approval_timeout;
    auto m = q.m_values.find(tok.service);
    tok.required = m == q.m_values.end() ? 0 : m->second;
    tok.issued = now;
    q.tokens.push_back(tok);
    a.data.assign(kTokenReplyLen + kTokenLen, 0);
    put_be32(a.data.data() + 8, kTokenLen);
    put_token(a.data.data() + kTokenReplyLen, ctx.state.node_id(), tok);
}

// What the node holds of one token: its list entry from byte 16, the
// length at 12; 183 with the length when the outputs cannot hold it.
void token_info(CommandCtx &ctx, const KeyCaller &c, const uint8_t *body, Answer &a,
                uint32_t room) {
    // Unlike a new token, whose length is reported at 8, an info answer has its length at 12. A
    // token without approvers needs 84 bytes, so the outputs must hold 100 in all.
    const QuorumToken *t = find_token(ctx, *c.part, body + kTemplateAt);
    if (!t) return fail(a, kTokenReplyLen, kHsmTokenNotFound);
    size_t len = info_len(*t);
    if (len > room) {
        fail(a, kTokenReplyLen, kHsmBufferSmall);
        put_be32(a.data.data() + 12, static_cast<uint32_t>(len));
        return;
    }
    a.data.assign(kTokenReplyLen + len, 0);
    put_be32(a.data.data() + 12, static_cast<uint32_t>(len));
    put_info(a.data.data() + kTokenReplyLen, ctx.state.node_id(), *t);
}

void get_token(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != kTokenBody)
        return malformed(ctx, "get token", "body size", a, kTokenReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kTokenReplyLen, &c)) return;
    // The outputs less the fixed reply; the comparison keeps the unsigned subtraction from
    // wrapping when rlen is under 16.
    uint32_t room = req.view.rlen > kTokenReplyLen ? req.view.rlen - kTokenReplyLen : 0;
    if (get_be32(req.data.data() + 8) & kTokenInfo)
        return token_info(ctx, c, req.data.data(), a, room);
    issue_token(ctx, c, req.data.data(), a, room);
}

// One approval for a token: 0 when counted, else why not.
uint32_t count_approval(CommandCtx &ctx, const Partition &part, QuorumToken &t,
                        const uint8_t *rec) {
    uint32_t type = rec[0];
    std::string name = token_field_text(rec + 1, kNameField);
    const auto &refused = ctx.cfg.refused_approvers;
    // Refused names are turned away before the user lookup, so this status comes back even for a
    // name that does not exist.
    if (std::find(refused.begin(), refused.end(), name) != refused.end()) return kHsmBadApproval;
    const User *u = const_cast<Partition &>(part).find(name);
    // The type byte must be one of these two and also match the user's own, so a primary crypto
    // officer's approval is not counted under either type.
    if ((type != kUserCU && type != kUserCO) || !u || u->spec.type != type)
        return kHsmInvalidApprover;
    if (!u->quorum_key.empty()) {
        // The record is rebuilt from the stored token instead of taken from the request, so the
        // signature has to cover the id, key, user and validity values this node holds.
        uint8_t record[kTokenLen] = {};
        put_token(record, ctx.state.node_id(), t);
        std::string why;
        if (!verify_sha256_with_key_block(u->quorum_key, record, sizeof record, rec + kApprovalAt,
                                          kApprovalSigLen, &why))
            return kHsmBadApproval;
    }
    // Duplicates are looked for after the signature, so a bad signature from an approver already
    // counted reports the bad approval, not the repeat.
    for (const auto &[ty, n] : t.approvers)
        if (ty == type && n == name) return kHsmApproverCounted;
    // Approvals beyond the required count are still added.
    t.approvers.emplace_back(type, name);
    return 0;
}

// Approve: the single token, or the list, whichever this node issued; a
// status word per approval from 24, the required and current counts at 16
// and 20.
void approve_token(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kApproveBody)
        return malformed(ctx, "approve token", "body size", a, kApproveReply);
    uint16_t tokens = get_be16(d.data() + 104), approvals = get_be16(d.data() + 106);
    // The body must match its counts exactly. One token and two approvals make 112 + 80 + 578 =
    // 770 bytes. This check is what lets the loops below index the records without further bounds
    // tests.
    size_t want = kApproveBody + kTokenLen * tokens + kApprovalLen * approvals;
    if (d.size() != want) {
        return malformed(ctx, "approve token",
                         std::to_string(d.size()) + " bytes for " + std::to_string(tokens) +
                             " tokens and " + std::to_string(approvals) + " approvals",
                         a, kApproveReply);
    }
    // Failures from here on use the full reply length, with room for each approval's status word:
    // 32 bytes for two approvals.
    size_t len = kApproveReply + 4 * approvals;
    KeyCaller c;
    if (!key_caller(ctx, req, a, len, &c)) return;
    std::vector<QuorumToken *> mine;
    // Flag bit 1 means the token in the head is not to be used; without it that token is taken
    // along with the listed ones.
    if (!(get_be32(d.data() + 8) & 1)) {
        if (QuorumToken *t = find_token(ctx, *c.part, d.data() + kTemplateAt)) mine.push_back(t);
    }
    // Listed tokens of other nodes are passed over. The pointers collected stay good through the
    // loops below because count_approval adds to a token's approvers and never to the token
    // vector.
    for (uint16_t i = 0; i < tokens; ++i)
        if (QuorumToken *t = find_token(ctx, *c.part, d.data() + kApproveBody + kTokenLen * i))
            mine.push_back(t);
    if (mine.empty()) return fail(a, len, kHsmTokenNotFound);
    a.data.assign(len, 0);
    const uint8_t *recs = d.data() + kApproveBody + kTokenLen * tokens;
    for (uint16_t i = 0; i < approvals; ++i) {
        uint32_t status = 0;
        // Each approval is offered to all the tokens even after one has refused it, and the first
        // non-zero status is the one reported.
        for (QuorumToken *t : mine) {
            uint32_t s = count_approval(ctx, *c.part, *t, recs + kApprovalLen * i);
            if (!status) status = s;
        }
        put_be32(a.data.data() + kApproveReply + 4 * i, status);
    }
    // The counts describe the first matching token only, taken after the approvals were applied.
    put_be32(a.data.data() + 16, mine.front()->required);
    put_be32(a.data.data() + 20, static_cast<uint32_t>(mine.front()->approvers.size()));
}

// List from a start index: the entries that fit. When not all remaining
// do, 183: with some written, their count and length; with none, the count
// and length of all that remain.
void list_tokens(CommandCtx &ctx, const Request &req, Answer &a) {
    if (req.data.size() != 24)
        return malformed(ctx, "list tokens", "body size", a, kTokenListReply);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kTokenListReply, &c)) return;
    const auto &all = c.part->quorum.tokens;
    // A start past the end is clamped to it, which gives an empty, successful list instead of an
    // error.
    size_t start = std::min<size_t>(get_be32(req.data.data() + 20), all.size());
    uint32_t room = req.view.rlen > kTokenListReply ? req.view.rlen - kTokenListReply : 0;
    size_t need = 0, fit = 0, fit_len = 0;
    // The loop runs on past the last entry that fits, because need must end as the total of all
    // that remain. As need only grows, the entries that fit are always the first ones from start.
    // With entries of 84 and 116 bytes and room for 100, fit is 1, fit_len 84 and need 200; with
    // room for 40, fit is 0 and the answer reports 2 entries and 200 bytes.
    for (size_t i = start; i < all.size(); ++i) {
        need += info_len(all[i]);
        if (need <= room) {
            fit = i + 1 - start;
            fit_len = need;
        }
    }
    // Also true when nothing remains, so an empty list is not mistaken for a buffer that is too
    // small.
    bool whole = fit == all.size() - start;
    size_t shown = whole || fit ? fit : all.size() - start;
    size_t shown_len = whole || fit ? fit_len : need;
    a.data.assign(kTokenListReply + (whole || fit ? fit_len : 0), 0);
    // 183 is the answer's status as well as its reply word: a daemon paging
    // through the list reads the status.
    if (!whole) {
        a.status = kHsmBufferSmall;
        put_be32(a.data.data(), kHsmBufferSmall);
    }
    put_be32(a.data.data() + 12, static_cast<uint32_t>(shown_len));
    put_be32(a.data.data() + 16, static_cast<uint32_t>(shown));
    if (!whole && !fit) return;
    uint8_t *p = a.data.data() + kTokenListReply;
    // Entries vary in length with their approvers, so the position advances by each entry's own
    // size.
    for (size_t i = start; i < start + fit; ++i) {
        put_info(p, ctx.state.node_id(), all[i]);
        p += info_len(all[i]);
    }
}

// Delete by type: the given tokens (169 when none is this node's), every
// token of the partition, of the logged-in user, or of the first token's
// key. The token byte length at 16 is in host order.
void delete_token(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kDeleteHead)
        return malformed(ctx, "delete token", "body size", a, kTokenReplyLen);
    uint32_t flags = get_be32(d.data() + 8), len;
    std::memcpy(&len, d.data() + 16, 4);
    // The size check above keeps this subtraction from wrapping. The length must cover whole
    // 80-byte tokens; bytes in the body beyond it are tolerated.
    if (len > d.size() - kDeleteHead || len % kTokenLen)
        return malformed(ctx, "delete token", "token bytes " + std::to_string(len), a,
                         kTokenReplyLen);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kTokenReplyLen, &c)) return;
    auto &tokens = c.part->quorum.tokens;
    const uint8_t *given = d.data() + kDeleteHead;
    // Returns how many tokens went, which only the deletion of given tokens looks at; the other
    // kinds succeed even when nothing matched.
    auto drop = [&](auto pred) {
        size_t before = tokens.size();
        tokens.erase(std::remove_if(tokens.begin(), tokens.end(), pred), tokens.end());
        return before - tokens.size();
    };
    size_t dropped = 0;
    if (flags == kDeleteGiven) {
        for (uint32_t at = 0; at < len; at += kTokenLen) {
            const QuorumToken *t = find_token(ctx, *c.part, given + at);
            // The id is captured by value because t points into the vector that drop is
            // rearranging. Each given token is looked up afresh for the same reason. A token given
            // twice is found only once, which is no failure as long as something was dropped.
            if (t) dropped += drop([id = t->id](const QuorumToken &x) { return x.id == id; });
        }
        if (!dropped) return fail(a, kTokenReplyLen, kHsmTokenNotFound);
    } else if (flags == kDeletePartition) {
        drop([](const QuorumToken &) { return true; });
    } else if (flags == kDeleteUser) {
        // This kind compares with the name of the logged-in user, so it cannot work without a
        // login.
        if (!c.user) return fail(a, kTokenReplyLen, kHsmNotLoggedIn);
        std::string user = c.user->spec.name;
        drop([&user](const QuorumToken &x) { return x.user == user; });
    } else if (flags == kDeleteKey) {
        if (len < kTokenLen)
            return malformed(ctx, "delete token", "no token for its key", a, kTokenReplyLen);
        // Only the key field, at 8 of the first token, is used; its id and node are not compared,
        // so the token itself need not exist here.
        uint64_t key = get_be64(given + 8);
        drop([key](const QuorumToken &x) { return x.key == key; });
    } else {
        return malformed(ctx, "delete token", "flags " + std::to_string(flags), a, kTokenReplyLen);
    }
    a.data.assign(kTokenReplyLen, 0);
}

void token_timeouts(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() != kTimeoutBody)
        return malformed(ctx, "token timeouts", "body size", a, kTimeoutReply);
    KeyCaller c;
    if (!key_caller(ctx, req, a, kTimeoutReply, &c)) return;
    QuorumState &q = c.part->quorum;
    // Operation 1 only reads and 3 sets first; both then answer with the values now in force.
    uint32_t op = get_be32(d.data() + 8);
    if (op == 3) {
        uint32_t which = get_be32(d.data() + 16);
        int32_t first = static_cast<int32_t>(get_be32(d.data() + 20));
        int32_t second = static_cast<int32_t>(get_be32(d.data() + 24));
        // Both values are checked before either is stored, so a refused request changes nothing. A
        // value whose bit is not set is ignored, even when negative: with 4 alone only the
        // creation timeout is checked and changed.
        if (((which & 4) && first < 0) || ((which & 8) && second < 0))
            return malformed(ctx, "set token timeouts", "a negative value", a, kTimeoutReply);
        if (which & 4) q.creation_timeout = static_cast<uint32_t>(first);
        if (which & 8) q.approval_timeout = static_cast<uint32_t>(second);
    } else if (op != 1) {
        return malformed(ctx, "token timeouts", "operation " + std::to_string(op), a,
                         kTimeoutReply);
    }
    a.data.assign(kTimeoutReply, 0);
    put_be32(a.data.data() + 16, q.creation_timeout);
    put_be32(a.data.data() + 20, q.approval_timeout);
}

// A handler is reached by its opcode through its row here, so a new command needs both.
constexpr CommandRow kTokenRows[] = {
    request_row(MSG_CLASS_MGMT, 163, &get_m_value),
    request_row(MSG_CLASS_MGMT, 164, &set_m_value),
    request_row(MSG_CLASS_MGMT, 218, &get_token),
    request_row(MSG_CLASS_MGMT, 219, &approve_token),
    request_row(MSG_CLASS_MGMT, 220, &list_tokens),
    request_row(MSG_CLASS_MGMT, 222, &delete_token),
    request_row(MSG_CLASS_MGMT, 224, &token_timeouts),
};

}  // namespace

// The table has static storage, so a pointer to it stays valid after the call, and the count
// follows the rows by itself.
CommandSpan token_commands() {
    return {kTokenRows, sizeof kTokenRows / sizeof kTokenRows[0]};
}

}  // namespace hsmsim
