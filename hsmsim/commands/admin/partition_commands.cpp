// Partitions: create (158), delete (159), resize (160), information of one
// (162, plain; the handshake's record form is in info_commands.cpp), of all
// (165) and their count (184); the private data area (192-194); digests
// over the handles of keys and users (52, 32); unlinked objects (313), the
// log finalisation (223) and the partition list (class 0xFEFF). Handlers run
// on the node's loop thread.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "admin_replies.h"
#include "byte_order.h"
#include "key_ops.h"

namespace hsmsim {

namespace {

constexpr uint32_t kHsmBadSize = 0xBF, kHsmMaxPartitions = 0xC3, kHsmPartitionExists = 0xC4,
                   kHsmBadResize = 0xC9, kHsmDeleteDenied = 0xCA, kHsmNotApproved = 0xB3;
constexpr size_t kMaxPartitions = 33, kCreateReplyLen = 32, kResizeReplyLen = 28,
                 kPartitionInfoReplyLen = 264, kAllReplyLen = 8220, kAllEntriesAt = 36,
                 kCountReplyLen = 432, kCountAt = 396, kCountBytesAt = 397, kUnlinkedReplyLen = 32,
                 kListLen = 1024;
constexpr size_t kChunkBodyLen = 52, kReadBodyLen = 44;
constexpr uint32_t kMaxKeyStore = 102399;
constexpr uint16_t kClassPartitionList = 0xFEFF;

// The partition a body names at `at`; fails the answer with 0xC5 when the
// node has none of that name.
Partition *named_partition(CommandCtx &ctx, const Request &req, size_t at, Answer &a, size_t len) {
    std::string name = name_field(req.data, at);
    if (!name.empty() && ctx.state.has_partition(name)) return &ctx.state.partition(name);
    fail(a, len, kHsmInvalidPartition);
    return nullptr;
}

void create_partition(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 72, a, kCreateReplyLen) ||
        !body_session(ctx, req, 12, a, kCreateReplyLen))
        return;
    if (ctx.state.admin.zeroised) return fail(a, kCreateReplyLen, kHsmZeroised);
    const uint8_t *d = req.data.data();
    std::string name = name_field(req.data, 20);
    uint32_t keys = get_be32(d + 36), ssl = get_be32(d + 40), acclr = get_be32(d + 44);
    if (name.empty()) return fail(a, kCreateReplyLen, kHsmInvalidPartition);
    if (ctx.state.has_partition(name)) return fail(a, kCreateReplyLen, kHsmPartitionExists);
    if (ctx.state.all_partitions().size() >= kMaxPartitions)
        return fail(a, kCreateReplyLen, kHsmMaxPartitions);
    if (keys == 0 || keys > kMaxKeyStore || acclr > 255)
        return fail(a, kCreateReplyLen, kHsmBadSize);
    PartitionSettings s;
    uint8_t modes = d[69];
    if (modes & 0x80) {  // a FIPS mode was given: (mode | 4) in bits 7-5
        int32_t hsm = hsm_fips_state(ctx);
        if (hsm <= 0 || (hsm & 0xFF) == 0) return fail(a, kCreateReplyLen, kHsmNotApproved);
        s.fips = (modes >> 5) & 3;
        s.approval = 4 | *s.fips;
    }
    s.pmcc = (modes & 0x10) != 0;
    if (s.pmcc && (!s.fips || *s.fips != 0)) return fail(a, kCreateReplyLen, kHsmNotApproved);
    s.key_store_size = keys;
    s.ssl_contexts = ssl;
    s.accelerators = static_cast<uint8_t>(acclr);
    s.policy = get_be32(d + 48);
    s.second = name_field(req.data, 52);
    s.extra = d[68];
    ctx.state.partition(name).settings = s;
    a.data.assign(kCreateReplyLen, 0);
}

void delete_partition(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 36, a, kReplyWordLen) || !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    Partition *p = named_partition(ctx, req, 20, a, kReplyWordLen);
    if (!p) return;
    // The node's own partition carries every registration; it stays.
    if (p->name == ctx.state.own_partition() ||
        (ctx.conn.reg && p->name == ctx.conn.reg->partition))
        return fail(a, kReplyWordLen, kHsmDeleteDenied);
    ctx.state.erase_partition(p->name);
    a.data.assign(kReplyWordLen, 0);
}

// Resize: each non-zero size replaces the one set; a key store below the
// keys it holds is refused.
void resize_partition(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 60, a, kResizeReplyLen) ||
        !body_session(ctx, req, 12, a, kResizeReplyLen))
        return;
    Partition *p = named_partition(ctx, req, 20, a, kResizeReplyLen);
    if (!p) return;
    const uint8_t *d = req.data.data();
    uint32_t keys = get_be32(d + 40), ssl = get_be32(d + 48), acclr = get_be32(d + 56);
    uint32_t held = 0;
    for (const auto &[n, o] : p->objects) held += o.token;
    if ((keys && (keys < held || keys > kMaxKeyStore)) || acclr > 255)
        return fail(a, kResizeReplyLen, kHsmBadResize);
    if (keys) p->settings.key_store_size = keys;
    if (ssl) p->settings.ssl_contexts = ssl;
    if (acclr) p->settings.accelerators = static_cast<uint8_t>(acclr);
    a.data.assign(kResizeReplyLen, 0);
}

void partition_info(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 36, a, kPartitionInfoReplyLen) ||
        !body_session(ctx, req, 12, a, kPartitionInfoReplyLen))
        return;
    Partition *p = named_partition(ctx, req, 20, a, kPartitionInfoReplyLen);
    if (!p) return;
    a.data.assign(kPartitionInfoReplyLen, 0);
    put_partition_record(ctx, *p, a.data.data() + 16);
}

// All partitions: the partitions in use (name order) in the 33 entries,
// their count at 16, the most the HSM holds at 20, the key store sizes
// given out at 24 and the keys stored at 28.
void all_partitions(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 20, a, kAllReplyLen) || !body_session(ctx, req, 12, a, kAllReplyLen))
        return;
    a.data.assign(kAllReplyLen, 0);
    uint32_t sizes = 0, stored = 0, i = 0;
    // Partitions a registration named into being may pass 33; the answer
    // holds 33 entries.
    for (Partition *p : ctx.state.all_partitions()) {
        if (i == kMaxPartitions) break;
        put_partition_record(ctx, *p, a.data.data() + kAllEntriesAt + i++ * kPartitionRecordLen);
        sizes += p->settings.key_store_size;
        stored += static_cast<uint32_t>(p->objects.size());
    }
    put_be32(a.data.data() + 16, i);
    put_be32(a.data.data() + 20, kMaxPartitions);
    put_be32(a.data.data() + 24, sizes);
    put_be32(a.data.data() + 28, stored);
}

// The count, no reply word: per partition its key store size, SSL contexts
// and keys stored (three arrays of 33), and its accelerator count (bytes).
void partition_count(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, 0)) return;
    a.data.assign(kCountReplyLen, 0);
    uint8_t *d = a.data.data();
    size_t i = 0;
    for (Partition *p : ctx.state.all_partitions()) {
        if (i == kMaxPartitions) break;
        put_be32(d + 4 * i, p->settings.key_store_size);
        put_be32(d + 132 + 4 * i, p->settings.ssl_contexts);
        put_be32(d + 264 + 4 * i, static_cast<uint32_t>(p->objects.size()));
        d[kCountBytesAt + i] = p->settings.accelerators;
        ++i;
    }
    d[kCountAt] = static_cast<uint8_t>(i);
}

// Private data, one chunk: positions 1 (first) or 3 (only) start a write,
// 0 (middle) and 2 (last) continue it at the next offset, 2 and 3 commit
// the whole write at its offset.
void write_private_chunk(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kChunkBodyLen) return fail(a, kReplyWordLen, kHsmInvalidInput);
    uint32_t len = get_be32(d.data() + 20), total = get_be32(d.data() + 24),
             offset = get_be32(d.data() + 28), position = get_be32(d.data() + 32);
    bool starts = position == 1 || position == 3;
    if (len == 0 || d.size() != kChunkBodyLen + len || total > kMaxPrivateData ||
        (starts && uint64_t{offset} + total > kMaxPrivateData) || position > 3) {
        ctx.violation = "private data chunk of " + std::to_string(len) + " bytes, total " +
                        std::to_string(total) + ", position " + std::to_string(position);
        return fail(a, kReplyWordLen, kHsmInvalidInput);
    }
    Partition *p = named_partition(ctx, req, 36, a, kReplyWordLen);
    if (!p) return;
    PrivateData &pd = p->private_data;
    if (starts) {
        pd.writing = true;
        pd.total = total;
        pd.base = offset;
        pd.pending.clear();
    } else if (!pd.writing || offset != pd.base + pd.pending.size() || total != pd.total) {
        pd.writing = false;
        ctx.violation = "private data chunk at " + std::to_string(offset) + ", position " +
                        std::to_string(position) + " out of order";
        return fail(a, kReplyWordLen, kHsmBadState);
    }
    pd.pending.insert(pd.pending.end(), d.begin() + kChunkBodyLen, d.end());
    bool ends = position == 2 || position == 3;
    if (pd.pending.size() > pd.total || (ends && pd.pending.size() != pd.total)) {
        pd.writing = false;
        return fail(a, kReplyWordLen, kHsmInvalidInput);
    }
    if (ends) {
        if (pd.data.size() < pd.base + pd.total) pd.data.resize(pd.base + pd.total, 0);
        std::copy(pd.pending.begin(), pd.pending.end(), pd.data.begin() + pd.base);
        pd.pending.clear();
        pd.writing = false;
    }
    a.data.assign(kReplyWordLen, 0);
}

// Up to the asked length from the offset; the length delivered at 12.
void read_private_chunk(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, kReadBodyLen, a, kReplyWordLen)) return;
    Partition *p = named_partition(ctx, req, 28, a, kReplyWordLen);
    if (!p) return;
    uint32_t asked = get_be32(req.data.data() + 20), offset = get_be32(req.data.data() + 24);
    const Bytes &data = p->private_data.data;
    size_t n = offset < data.size() ? std::min<size_t>(asked, data.size() - offset) : 0;
    a.data.assign(kReplyWordLen, 0);
    put_be32(a.data.data() + 12, static_cast<uint32_t>(n));
    a.data.insert(a.data.end(), data.begin() + (n ? offset : 0),
                  data.begin() + (n ? offset + n : 0));
}

void delete_private_data(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 36, a, kReplyWordLen)) return;
    Partition *p = named_partition(ctx, req, 20, a, kReplyWordLen);
    if (!p) return;
    p->private_data = PrivateData{};
    a.data.assign(kReplyWordLen, 0);
}

Bytes digest(const EVP_MD *md, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) n = 0;
    out.resize(n);
    return out;
}

void append_be32(Bytes &b, uint32_t v) {
    uint8_t w[4];
    put_be32(w, v);
    b.insert(b.end(), w, w + 4);
}

// The handles a digest of `kind` covers, sorted: user ids (2), or the
// handles of the partition's token keys (0, 1).
std::vector<uint32_t> handles_of(const Partition &p, uint32_t kind) {
    std::vector<uint32_t> h;
    if (kind == 2)
        for (const User &u : p.users) h.push_back(u.spec.id);
    else
        for (const auto &[n, o] : p.objects)
            if (o.token) h.push_back(static_cast<uint32_t>(o.handle()));
    std::sort(h.begin(), h.end());
    return h;
}

// The answer of both digest requests: the version's low half at 4 and its
// high half at 8, then the digest.
void answer_digest(Answer &a, uint64_t version, const Bytes &d) {
    a.data.assign(kReplyWordLen, 0);
    put_be32(a.data.data() + 4, static_cast<uint32_t>(version));
    put_be32(a.data.data() + 8, static_cast<uint32_t>(version >> 32));
    a.data.insert(a.data.end(), d.begin(), d.end());
}

DigestVersion &version_of(Partition &p, uint32_t kind) {
    return kind == 2 ? p.user_digest : p.key_digest;
}

// 32: over every handle of the kind.
void handles_digest(CommandCtx &ctx, const Request &req, Answer &a) {
    Session *s = nullptr;
    if (!input_is(ctx, req, 24, a, kReplyWordLen) ||
        !(s = body_session(ctx, req, 12, a, kReplyWordLen)))
        return;
    uint32_t kind = get_be32(req.data.data() + 8);
    const EVP_MD *md = message_hash(req.data[20]);
    if (!md || kind > 2) return fail(a, kReplyWordLen, kHsmInvalidInput);
    Partition &p = ctx.state.partition(s->reg->partition);
    std::vector<uint32_t> h = handles_of(p, kind);
    Bytes covered;
    for (uint32_t v : h) append_be32(covered, v);
    uint64_t version = version_of(p, kind).bump(h);
    answer_digest(a, version, digest(md, covered));
}

// 52: over one user {id; type; name} or one key {handle; class; type}.
void single_digest(CommandCtx &ctx, const Request &req, Answer &a) {
    Session *s = nullptr;
    if (!input_is(ctx, req, 40, a, kReplyWordLen) ||
        !(s = body_session(ctx, req, 12, a, kReplyWordLen)))
        return;
    uint32_t kind = get_be32(req.data.data() + 8);
    uint64_t object = get_be64(req.data.data() + 24);
    const EVP_MD *md = message_hash(req.data[32]);
    if (!md || kind > 2) return fail(a, kReplyWordLen, kHsmInvalidInput);
    Partition &p = ctx.state.partition(s->reg->partition);
    Bytes covered;
    if (kind == 2) {
        const User *u = object <= 0xFFFF ? p.find(static_cast<uint16_t>(object)) : nullptr;
        if (!u) return fail(a, kReplyWordLen, kHsmInvalidHandle);
        append_be32(covered, u->spec.id);
        append_be32(covered, u->spec.type);
        covered.insert(covered.end(), u->spec.name.begin(), u->spec.name.end());
    } else {
        const KeyObject *o = ctx.state.find_object(p.name, object);
        if (!o) return fail(a, kReplyWordLen, kHsmInvalidHandle);
        append_be32(covered, static_cast<uint32_t>(o->handle()));
        append_be32(covered, o->key_class);
        append_be32(covered, o->key_type);
    }
    uint64_t version = version_of(p, kind).bump(handles_of(p, kind));
    answer_digest(a, version, digest(md, covered));
}

// Unlinked objects: the simulated object store keeps none.
void unlinked_objects(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 36, a, kUnlinkedReplyLen) ||
        !body_session(ctx, req, 12, a, kUnlinkedReplyLen) ||
        !named_partition(ctx, req, 20, a, kUnlinkedReplyLen))
        return;
    a.data.assign(std::max<size_t>(req.view.rlen, kUnlinkedReplyLen), 0);
}

void finalize_logs(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 36, a, kReplyWordLen) ||
        !body_session(ctx, req, 12, a, kReplyWordLen) ||
        !named_partition(ctx, req, 20, a, kReplyWordLen))
        return;
    a.data.assign(kReplyWordLen, 0);
}

// The partition list: a count byte, then the names in 16-byte fields.
void partition_list(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, 0, a, 0)) return;
    a.data.assign(1 + kListLen, 0);
    size_t i = 0;
    for (Partition *p : ctx.state.all_partitions()) {
        if ((i + 1) * 16 > kListLen) break;
        std::memcpy(a.data.data() + 1 + 16 * i++, p->name.data(),
                    std::min<size_t>(p->name.size(), 15));
    }
    a.data[0] = static_cast<uint8_t>(i);
}

constexpr CommandRow kPartitionRows[] = {
    request_row(MSG_CLASS_MGMT, 158, &create_partition),
    request_row(MSG_CLASS_MGMT, 159, &delete_partition),
    request_row(MSG_CLASS_MGMT, 160, &resize_partition),
    request_row(MSG_CLASS_MGMT, 162, &partition_info),
    request_row(MSG_CLASS_MGMT, 165, &all_partitions),
    request_row(MSG_CLASS_MGMT, 184, &partition_count),
    request_row(MSG_CLASS_MGMT, 192, &write_private_chunk),
    request_row(MSG_CLASS_MGMT, 193, &read_private_chunk),
    request_row(MSG_CLASS_MGMT, 194, &delete_private_data),
    request_row(MSG_CLASS_MGMT, 32, &handles_digest),
    request_row(MSG_CLASS_MGMT, 52, &single_digest),
    request_row(MSG_CLASS_MGMT, 313, &unlinked_objects),
    request_row(MSG_CLASS_MGMT, 223, &finalize_logs),
    class_request_row(MSG_CLASS_CRYPTO, kClassPartitionList, 0, &partition_list),
};

}  // namespace

CommandSpan partition_commands() {
    return {kPartitionRows, sizeof kPartitionRows / sizeof kPartitionRows[0]};
}

}  // namespace hsmsim
