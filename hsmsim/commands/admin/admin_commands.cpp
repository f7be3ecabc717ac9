// HSM administration: initialisation (1) and its end (149), zeroisation (0,
// 6), shut-down (244), the FIPS self test (157) (masking-key rotation, 83,
// is in clone_commands.cpp, certificate rotation in cert_commands.cpp),
// configuration values
// (228, 47, 154), policies (113, 114), the pre-generation cache (310-312),
// and the information answers (148, 152, 189, 245, 229). Handlers run on
// the node's loop thread.
#include <openssl/crypto.h>

#include <cstring>
#include <map>

#include "admin_replies.h"
#include "byte_order.h"

namespace hsmsim {

namespace {

constexpr uint32_t kHsmAlreadyInitialised = 0x89, kHsmBadConfig = 0x86;
constexpr size_t kInitBodyLen = 220, kInitConfigAt = 20, kInitConfigLen = 168, kPasswordAt = 188,
                 kPasswordLen = 10;
constexpr size_t kShortInfoLen = 420, kLabelLen = 50, kDiagReplyLen = 20, kDiagDataLen = 6160;
constexpr size_t kPregenReplyLen = 20, kPolicyHeaderLen = 8, kPolicyBodyLen = 72,
                 kPolicyEntryHeaderLen = 8;
constexpr std::chrono::milliseconds kSelfTestTime{200};

// A password copied out of a request, wiped when it goes.
struct WipedText {
    std::string text;
    ~WipedText() {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

std::string text_at(const uint8_t *p, size_t room) {
    const char *c = reinterpret_cast<const char *>(p);
    return std::string(c, strnlen(c, room));
}

// Initialisation, only on a zeroised node: the record's FIPS state, label,
// group, node id, password lengths and login-failure limit; the node's
// partition gets one crypto officer whose password is the default group
// password the body carries.
void init_hsm(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, kInitBodyLen, a, kReplyWordLen) ||
        !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    AdminState &ad = ctx.state.admin;
    if (!ad.zeroised) return fail(a, kReplyWordLen, kHsmAlreadyInitialised);
    const uint8_t *cfg = req.data.data() + kInitConfigAt;
    int32_t fips = static_cast<int32_t>(get_be32(cfg));
    uint32_t fail_limit = get_be32(cfg + 32), max_pw = get_be32(cfg + 52),
             min_pw = get_be32(cfg + 56);
    WipedText password;
    password.text = text_at(req.data.data() + kPasswordAt, kPasswordLen);
    if (fips < 0 || fips > 3 || min_pw > max_pw || fail_limit == 0 || fail_limit > 20) {
        ctx.violation = "initialisation record with FIPS state " + std::to_string(fips) +
                        ", passwords " + std::to_string(min_pw) + ".." + std::to_string(max_pw) +
                        ", login failures " + std::to_string(fail_limit);
        return fail(a, kReplyWordLen, kHsmBadConfig);
    }
    if (password.text.size() != kPasswordLen) {
        ctx.violation = "initialisation without a 10-character group password";
        return fail(a, kReplyWordLen, kHsmInvalidInput);
    }
    ad.zeroised = false;
    ad.init_pending = true;
    ad.fips_state = fips;
    ad.init_config.assign(cfg, cfg + kInitConfigLen);
    ad.group_id = text_at(cfg + 64, 31);
    ad.label = text_at(cfg + 96, 49);
    ad.node_id = get_be32(cfg + 156) & 0xFFFFF;
    ad.min_password = min_pw;
    ad.max_password = max_pw;
    Partition &p = ctx.state.partition(ctx.state.own_partition());
    p.login_fail_limit = fail_limit;
    p.settings = PartitionSettings{};
    User co;
    co.spec.name = kDefaultCryptoOfficer;
    co.spec.type = kUserCO;
    co.spec.password = password.text;
    co.spec.id = 1;
    p.users = {co};
    a.data.assign(kReplyWordLen, 0);
}

void init_done(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, kReplyWordLen)) return;
    AdminState &ad = ctx.state.admin;
    if (!ad.init_pending) return fail(a, kReplyWordLen, ad.zeroised ? kHsmZeroised : kHsmBadState);
    ad.init_pending = false;
    ad.initialised_again = true;
    a.data.assign(kReplyWordLen, 0);
}

// Zeroisation: partitions, users, keys, contexts and every other opened
// session go; the FIPS state reads -1 and the partition's 255 until the
// next initialisation. The audit log and the canned dumps stay.
void zeroise_with(CommandCtx &ctx, const Request &req, Answer &a, size_t body_len) {
    Session *s = nullptr;
    if (!input_is(ctx, req, body_len, a, kReplyWordLen) ||
        !(s = body_session(ctx, req, 12, a, kReplyWordLen)))
        return;
    AdminState &ad = ctx.state.admin;
    ctx.state.zeroise(s->handle);
    AdminState fresh;
    ad.zeroised = true;
    ad.init_pending = false;
    ad.initialised_again = false;
    ad.fips_state.reset();
    ad.label = fresh.label;
    ad.group_id = fresh.group_id;
    ad.node_id.reset();
    ad.min_password = fresh.min_password;
    ad.max_password = fresh.max_password;
    ad.init_config.clear();
    ad.config.clear();
    ad.pregen_template.clear();
    ad.policies.clear();
    for (uint32_t partition_owned : {4u, 8u, 16u}) ad.certs.erase(partition_owned);
    ad.ta_certs.clear();
    ad.clone.clear();
    a.data.assign(kReplyWordLen, 0);
}

void zeroise(CommandCtx &ctx, const Request &req, Answer &a) {
    zeroise_with(ctx, req, a, 20);
}

void vendor_zeroise(CommandCtx &ctx, const Request &req, Answer &a) {
    zeroise_with(ctx, req, a, 24);
}

// Answers, then the node goes down with every connection until restarted.
void shutdown_hsm(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 20, a, kReplyWordLen) || !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    ctx.state.admin.shutdown = true;
    a.data.assign(kReplyWordLen, 0);
}

// The self test takes a while; no output.
void invoke_fips(CommandCtx &ctx, const Request &req, Answer &a) {
    if (input_is(ctx, req, 32, a, 0)) a.delay = kSelfTestTime;
    a.data.clear();
}

// Configuration values, checked as the HSM checks them.
void set_config(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 44, a, kReplyWordLen) || !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    uint32_t type = get_be32(req.data.data() + 20), value = get_be32(req.data.data() + 24);
    struct Range {
        uint32_t type, low, high;
    };
    static const Range kRanges[] = {{1, 1, 1},     {3, 1, 20}, {6, 8, 32},
                                    {7, 100, 260}, {8, 0, 2},  {9, 94, 240}};
    for (const Range &r : kRanges) {
        if (r.type != type) continue;
        if (value < r.low || value > r.high) return fail(a, kReplyWordLen, kHsmInvalidInput);
        ctx.state.admin.config[type] = value;
        if (type == 3) own_partition(ctx).login_fail_limit = value;
        if (type == 6) ctx.state.admin.min_password = value;
        a.data.assign(kReplyWordLen, 0);
        return;
    }
    fail(a, kReplyWordLen, kHsmInvalidInput);
}

void set_node_id(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 24, a, kReplyWordLen) || !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    ctx.state.admin.node_id = get_be32(req.data.data() + 20) & 0xFFFFF;
    a.data.assign(kReplyWordLen, 0);
}

void set_slave_config(CommandCtx &ctx, const Request &req, Answer &a) {
    if (input_is(ctx, req, 0, a, 0)) ctx.state.admin.slave_config = req.view.param2;
    a.data.clear();
}

// Policy update {64: type; 68: data length; data}: kept by type.
void set_policy(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kPolicyBodyLen || d.size() != kPolicyBodyLen + get_be32(d.data() + 68)) {
        ctx.violation = "policy update of " + std::to_string(d.size()) + " bytes";
        a.status = kHsmInvalidInput;
        return;
    }
    // The set travels with a 16-bit length: an update that would make it
    // longer is refused rather than read back with a wrapped length.
    uint32_t type = get_be32(d.data() + 64);
    size_t set_len = kPolicyEntryHeaderLen + (d.size() - kPolicyBodyLen);
    for (const auto &[t, value] : ctx.state.admin.policies)
        if (t != type) set_len += kPolicyEntryHeaderLen + value.size();
    if (set_len > 0xFFFF) {
        ctx.violation = "policy set of " + std::to_string(set_len) + " bytes";
        a.status = kHsmInvalidInput;
        return;
    }
    ctx.state.admin.policies[type].assign(d.begin() + kPolicyBodyLen, d.end());
}

// The policies set: an 8-byte header {u16 count; u16 length}, then the
// entries {u32 type; u32 length; value}; 183 when the buffer is too small.
void get_policy_set(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, kPolicyHeaderLen)) return;
    std::map<uint32_t, Bytes> policies = ctx.state.admin.policies;
    // The utility reads its partition's backup completeness (policy 14)
    // from the set; the daemon's clients see only the policies set.
    if (ctx.conn.role == Role::Utility && ctx.conn.reg && !policies.count(kBackupCompleteness))
        policies[kBackupCompleteness] = {backup_completeness(ctx.cfg, ctx.conn.reg->partition)};
    Bytes entries;
    for (const auto &[type, value] : policies) {
        uint8_t head[kPolicyEntryHeaderLen];
        put_be32(head, type);
        put_be32(head + 4, static_cast<uint32_t>(value.size()));
        entries.insert(entries.end(), head, head + kPolicyEntryHeaderLen);
        entries.insert(entries.end(), value.begin(), value.end());
    }
    size_t room = req.view.rlen > kPolicyHeaderLen ? req.view.rlen - kPolicyHeaderLen : 0;
    a.data.assign(kPolicyHeaderLen, 0);
    put_be16(a.data.data(), static_cast<uint16_t>(policies.size()));
    put_be16(a.data.data() + 2, static_cast<uint16_t>(entries.size()));
    if (entries.size() > room) {
        a.status = kHsmBufferSmall;
        return;
    }
    a.data.insert(a.data.end(), entries.begin(), entries.end());
}

// The pre-generation cache template: 52-byte body, the 12-byte element,
// then the template, kept as it came.
void set_pregen_cache(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() <= 64 || get_be32(d.data() + 60) != d.size() - 52) {
        ctx.violation = "pre-generation cache template of " + std::to_string(d.size()) + " bytes";
        return fail(a, kReplyWordLen, kHsmInvalidInput);
    }
    if (!body_session(ctx, req, 12, a, kReplyWordLen)) return;
    ctx.state.admin.pregen_template.assign(d.begin() + 64, d.end());
    a.data.assign(kReplyWordLen, 0);
}

// Its length (311) or the template itself (312), with the length at 16.
void get_pregen_cache(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 52, a, kPregenReplyLen) ||
        !body_session(ctx, req, 12, a, kPregenReplyLen))
        return;
    const Bytes &t = ctx.state.admin.pregen_template;
    a.data.assign(kPregenReplyLen, 0);
    put_be32(a.data.data() + 16, static_cast<uint32_t>(t.size()));
    if (req.view.opcode == 312) {
        size_t room = req.view.rlen > kPregenReplyLen ? req.view.rlen - kPregenReplyLen : 0;
        a.data.insert(a.data.end(), t.begin(), t.begin() + std::min(room, t.size()));
    }
}

void hsm_info(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, kHsmInfoReplyLen)) return;
    size_t len = req.view.rlen == kShortInfoLen ? kShortInfoLen : kHsmInfoReplyLen;
    a.data = hsm_info_reply(ctx, len);
}

// The firmware text as it stands, no reply word.
void firmware_version(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, 0)) return;
    const std::string &firmware = firmware_text(ctx);
    a.data.assign(firmware.begin(), firmware.end());
    a.data.resize(std::min<size_t>(req.view.rlen, a.data.size() + 1), 0);
}

// The label in 50 bytes, no reply word.
void hsm_label(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, 0)) return;
    a.data.assign(kLabelLen, 0);
    const std::string &l = hsm_label_text(ctx);
    std::memcpy(a.data.data(), l.data(), std::min(l.size(), kLabelLen - 1));
    a.data.resize(std::min<size_t>(req.view.rlen, kLabelLen));
}

// Two 8-byte figures of the RSA pre-generation cache from byte 20.
void rsa_pregen_cache(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, kReplyWordLen)) return;
    a.data.assign(36, 0);
    put_be64(a.data.data() + 20, 1024);
    put_be64(a.data.data() + 28, 1000);
    a.data.resize(std::max<size_t>(req.view.rlen, kReplyWordLen));
}

// Diagnostics: a 20-byte reply, then 6160 bytes whose 6144 from byte 16 are
// the record.
void diag_info(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 20, a, kDiagReplyLen) || !body_session(ctx, req, 12, a, kDiagReplyLen))
        return;
    a.data.assign(kDiagReplyLen + kDiagDataLen, 0);
    uint8_t *rec = a.data.data() + kDiagReplyLen + 16;
    put_be32(rec, ctx.state.node_id());
    put_be32(rec + 4, req.data[17] == 0x40 ? 0 : 41);  // temperature unless left out
    put_be32(rec + 8, static_cast<uint32_t>(ctx.state.all_partitions().size()));
}

constexpr CommandRow kAdminRows[] = {
    request_row(MSG_CLASS_MGMT, 1, &init_hsm),
    request_row(MSG_CLASS_MGMT, 149, &init_done),
    request_row(MSG_CLASS_MGMT, 0, &zeroise),
    request_row(MSG_CLASS_MGMT, 6, &vendor_zeroise),
    request_row(MSG_CLASS_MGMT, 244, &shutdown_hsm),
    request_row(MSG_CLASS_MGMT, 157, &invoke_fips),
    request_row(MSG_CLASS_MGMT, 228, &set_config),
    request_row(MSG_CLASS_MGMT, 47, &set_node_id),
    request_row(MSG_CLASS_MGMT, 154, &set_slave_config),
    request_row(MSG_CLASS_MGMT, 113, &set_policy),
    request_row(MSG_CLASS_MGMT, 114, &get_policy_set),
    request_row(MSG_CLASS_MGMT, 310, &set_pregen_cache),
    request_row(MSG_CLASS_MGMT, 311, &get_pregen_cache),
    request_row(MSG_CLASS_MGMT, 312, &get_pregen_cache),
    request_row(MSG_CLASS_MGMT, 148, &hsm_info),
    request_row(MSG_CLASS_MGMT, 152, &firmware_version),
    request_row(MSG_CLASS_MGMT, 189, &hsm_label),
    request_row(MSG_CLASS_MGMT, 245, &rsa_pregen_cache),
    request_row(MSG_CLASS_MGMT, 229, &diag_info),
};

}  // namespace

CommandSpan admin_commands() {
    return {kAdminRows, sizeof kAdminRows / sizeof kAdminRows[0]};
}

}  // namespace hsmsim
