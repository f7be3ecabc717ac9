// Decoding of the daemon's notices (see daemon_notices.h): one row per
// notice kind with the body length it carries and how it is read.
#include "daemon_notices.h"

#include <cstring>

namespace hsmsim {

namespace {

constexpr size_t kKeyPushBody = 152;
constexpr size_t kSplitPushBody = 408;
constexpr size_t kSplitKeys = 50;

template <typename T>
T host_at(const Bytes &b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

void read_key_push(const Bytes &b, DaemonNotice *n) {
    n->handles = {host_at<uint64_t>(b, 0), host_at<uint64_t>(b, 8)};
    n->masks = {host_at<uint32_t>(b, 16), host_at<uint32_t>(b, 20)};
    n->state = b[144];
}

void read_split_push(const Bytes &b, DaemonNotice *n) {
    for (size_t i = 0; i < kSplitKeys; ++i) n->handles.push_back(host_at<uint64_t>(b, 8 * i));
    n->masks = {host_at<uint32_t>(b, 400)};
    n->state = b[404];
}

void read_nothing(const Bytes &, DaemonNotice *) {}

struct NoticeRow {
    uint8_t kind;
    size_t body_len;
    void (*read)(const Bytes &body, DaemonNotice *out);
};

constexpr NoticeRow kNotices[] = {
    {4, kKeyPushBody, read_key_push},      // key created or changed
    {5, kKeyPushBody, read_key_push},      // key pair
    {7, kKeyPushBody, read_key_push},      // key removed (tombstone)
    {8, kSplitPushBody, read_split_push},  // split keys
    {9, kKeyPushBody, read_key_push},      // key shared
    {19, 0, read_nothing},                 // operation done
};

const NoticeRow *row_of(uint8_t kind) {
    for (const NoticeRow &r : kNotices)
        if (r.kind == kind) return &r;
    return nullptr;
}

}  // namespace

bool is_daemon_notice(uint8_t msg_type) {
    return row_of(msg_type) != nullptr;
}

DaemonNotice decode_daemon_notice(const DaemonMsgHeader &hdr, const Bytes &body) {
    DaemonNotice n;
    n.kind = hdr.msg_type;
    n.opcode = hdr.opcode;
    const NoticeRow *r = row_of(hdr.msg_type);
    if (!r || body.size() != r->body_len) return n;
    n.well_formed = true;
    r->read(body, &n);
    return n;
}

}  // namespace hsmsim
