// What a request builder handed over, in one shape for every build: read
// from the ApiRequest a direct-build hook receives, or from the message the
// daemon build hands back. And a small writer for expected bodies, so that
// expectations are written as the layout tables give them (offset, value).
#ifndef REQUEST_CAPTURE_H
#define REQUEST_CAPTURE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zym2_api.h"

using Bytes = std::vector<uint8_t>;

// Expected bytes: zeroed, then fields at their offsets, big-endian.
class Layout {
  public:
    explicit Layout(size_t n) : b_(n, 0) {}
    Layout &u8(size_t at, uint8_t v) {
        // The checked access throws when a field runs past the declared size, so a wrong offset in
        // an expectation stops the test instead of writing out of bounds.
        b_.at(at) = v;
        return *this;
    }
    // The wider writers build on this one, high half first: be32(12, 0x31) puts 00 00 00 31 at
    // offsets 12 to 15.
    Layout &be16(size_t at, uint16_t v) { return u8(at, v >> 8).u8(at + 1, v & 0xFF); }
    Layout &be32(size_t at, uint32_t v) { return be16(at, v >> 16).be16(at + 2, v & 0xFFFF); }
    Layout &be64(size_t at, uint64_t v) { return be32(at, v >> 32).be32(at + 4, v & 0xFFFFFFFF); }
    Layout &put(size_t at, const Bytes &v) {
        for (size_t i = 0; i < v.size(); ++i) u8(at + i, v[i]);
        return *this;
    }
    Layout &text(size_t at, const std::string &s) { return put(at, Bytes(s.begin(), s.end())); }
    // Implicit, so that a chain of writers can be returned or passed where Bytes are expected; it
    // hands out a copy.
    operator Bytes() const { return b_; }

  private:
    Bytes b_;
};

// Counts up from the first value and wraps after 0xFF: pattern(4, 0xFE) is FE FF 00 01.
inline Bytes pattern(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// The nonce element {1; 1; length; nonce}.
inline Bytes nonce_element(const Bytes &nonce) {
    return Layout(12 + nonce.size())
        .be32(0, 1)
        .be32(4, 1)
        .be32(8, static_cast<uint32_t>(nonce.size()))
        .put(12, nonce);
}

// Inputs are kept with their contents, outputs only as sizes. An expectation that leaves the
// timeout alone expects 120.
struct Captured {
    uint16_t opcode = 0;
    uint16_t req_class = 0;
    uint32_t handle = 0;
    uint32_t timeout_s = 120;
    uint16_t param1 = 0, param2 = 0, dlen = 0, rlen = 0;
    uint64_t context = 0, key_handle = 0;
    std::vector<Bytes> inputs;
    std::vector<uint32_t> outputs;

    // Compares every field; a field added to the struct must be added here too, or differences in
    // it go unnoticed.
    bool operator==(const Captured &o) const {
        return opcode == o.opcode && req_class == o.req_class && handle == o.handle &&
               timeout_s == o.timeout_s && param1 == o.param1 && param2 == o.param2 &&
               dlen == o.dlen && rlen == o.rlen && context == o.context &&
               key_handle == o.key_handle && inputs == o.inputs && outputs == o.outputs;
    }
};

// GoogleTest prints a failed comparison through this operator.
inline std::ostream &operator<<(std::ostream &os, const Captured &c) {
    os << "opcode " << c.opcode << " class " << c.req_class << " handle 0x" << std::hex << c.handle
       << std::dec << " timeout " << c.timeout_s << " p1/p2 " << c.param1 << "/" << c.param2
       << " dlen/rlen " << c.dlen << "/" << c.rlen << " context 0x" << std::hex << c.context
       << " key 0x" << c.key_handle << std::dec << "\n  inputs:";
    for (const Bytes &in : c.inputs) {
        os << "\n   [" << in.size() << "]";
        // Shows at most 96 bytes, in groups of four. Inputs that differ only further on print
        // alike though they compare unequal; the size in brackets is the full one.
        for (size_t i = 0; i < in.size() && i < 96; ++i) {
            static const char kHex[] = "0123456789abcdef";
            os << (i % 4 ? "" : " ") << kHex[in[i] >> 4] << kHex[in[i] & 15];
        }
    }
    os << "\n  outputs:";
    for (uint32_t o : c.outputs) os << " " << o;
    return os;
}

inline Captured capture_request(const ApiRequest &r) {
    Captured c;
    c.opcode = r.opcode;
    c.req_class = r.req_class;
    c.handle = r.sess_handle;
    c.timeout_s = r.timeout_s;
    c.param1 = r.param1;
    c.param2 = r.param2;
    c.dlen = r.dlen;
    c.rlen = r.rlen;
    c.context = r.context;
    c.key_handle = r.key_handle;
    for (uint32_t i = 0; i < r.n_in; ++i) {
        auto *p = static_cast<const uint8_t *>(r.in_ptr[i]);
        // Copies the bytes, so the record stays usable after the request's own buffers are gone.
        c.inputs.emplace_back(p, p + r.in_size[i]);
    }
    for (uint32_t i = 0; i < r.n_out; ++i) c.outputs.push_back(r.out_size[i]);
    return c;
}

// A daemon-build message: header, request part, descriptors, inputs.
inline Captured capture_message(const uint8_t *msg, DaemonMsgHeader *header_out = nullptr) {
    DaemonMsgHeader h;
    // Copied out instead of cast, so the message needs no particular alignment.
    std::memcpy(&h, msg, sizeof h);
    if (header_out) *header_out = h;
    HsmReqPart part;
    std::memcpy(&part, msg + DAEMON_MSG_HEADER_SIZE, sizeof part);
    Captured c;
    c.opcode = h.opcode;
    c.req_class = part.req_class;
    c.handle = h.sess_handle;
    c.timeout_s = part.timeout_s;
    c.param1 = part.param1;
    c.param2 = part.param2;
    c.dlen = part.dlen;
    c.rlen = part.rlen;
    c.context = part.context;
    c.key_handle = part.key_handle;
    const uint8_t *desc = msg + DAEMON_MSG_HEADER_SIZE + HSM_REQ_PART_SIZE;
    // The input data starts after the descriptors of inputs and outputs together.
    const uint8_t *data = desc + BUF_DESC_SIZE * (part.n_in + part.n_out);
    for (uint32_t i = 0; i < part.n_in + part.n_out; ++i) {
        BufDesc d;
        std::memcpy(&d, desc + BUF_DESC_SIZE * i, sizeof d);
        // Only kind 0 has bytes in the message, so only it advances the data pointer. With
        // descriptors of 24 bytes in, 8 out and 12 in, the second input starts at data + 24.
        if (d.kind == 0) {
            c.inputs.emplace_back(data, data + d.len);
            data += d.len;
        } else {
            c.outputs.push_back(d.len);
        }
    }
    return c;
}

// The message a daemon-build call handed back to a target in mode 2, read
// and freed; empty when none was built.
inline Captured take_built(SendTarget &target) {
    if (!target.ptr) return Captured{};
    Captured c = capture_message(static_cast<uint8_t *>(target.ptr));
    std::free(target.ptr);
    // Cleared so that a second call returns an empty record instead of reading and freeing the
    // message again.
    target.ptr = nullptr;
    return c;
}

#endif
