// A crypto-engine request as it arrived at the fake daemon, read field by
// field from the message (header, 40-byte request part, descriptors,
// inputs), and a writer for the expected one, so that a table row says
// what the wire must carry: opcode word, message class, DMA-mode byte,
// parameter words, dlen/rlen, each input with its used length, each output
// with its descriptor word, context and key-handle fields.
#ifndef ENGINE_CAPTURE_H
#define ENGINE_CAPTURE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "fake_daemon.h"
#include "request_capture.h"

struct EngineInput {
    Bytes bytes;
    uint16_t used = 0;
    bool operator==(const EngineInput &o) const { return bytes == o.bytes && used == o.used; }
};

struct EngineOutput {
    uint16_t len = 0;
    uint16_t word = 0;  // descriptor word
    bool operator==(const EngineOutput &o) const { return len == o.len && word == o.word; }
};

struct EngineCapture {
    uint16_t opcode = 0;
    uint8_t msg_type = 'W';
    uint32_t handle = 0;
    uint8_t nonblocking = 0;
    uint8_t dma = 0;
    uint8_t attest = 0;
    uint16_t param1 = 0, param2 = 0, dlen = 0, rlen = 0;
    uint16_t req_class = 0;
    uint32_t timeout_s = 10;
    uint64_t context = 0, key_handle = 0;
    std::vector<EngineInput> inputs;
    std::vector<EngineOutput> outputs;

    bool operator==(const EngineCapture &o) const {
        return opcode == o.opcode && msg_type == o.msg_type && handle == o.handle &&
               nonblocking == o.nonblocking && dma == o.dma && attest == o.attest &&
               param1 == o.param1 && param2 == o.param2 && dlen == o.dlen && rlen == o.rlen &&
               req_class == o.req_class && timeout_s == o.timeout_s && context == o.context &&
               key_handle == o.key_handle && inputs == o.inputs && outputs == o.outputs;
    }

    // Builder for expectations: an input whose used length is its length,
    // or the given one; an output whose descriptor word is its length, or
    // the given one. dlen and rlen follow the buffers unless set after.
    EngineCapture &in(const Bytes &b) { return in(b, static_cast<uint16_t>(b.size())); }
    EngineCapture &in(const Bytes &b, uint16_t used) {
        inputs.push_back({b, used});
        dlen = static_cast<uint16_t>(dlen + b.size());
        return *this;
    }
    EngineCapture &key_in(uint64_t key) { return in(Layout(8).be64(0, key)); }
    EngineCapture &out(uint16_t len) { return out(len, len); }
    EngineCapture &out(uint16_t len, uint16_t word) {
        outputs.push_back({len, word});
        rlen = static_cast<uint16_t>(rlen + len);
        return *this;
    }
    EngineCapture &params(uint16_t p1, uint16_t p2) {
        param1 = p1;
        param2 = p2;
        return *this;
    }
    EngineCapture &ctx(uint64_t c) {
        context = c;
        return *this;
    }
    EngineCapture &key(uint64_t k) {
        key_handle = k;
        return *this;
    }
};

inline std::ostream &operator<<(std::ostream &os, const EngineCapture &c) {
    os << std::hex << "opcode 0x" << c.opcode << " type " << c.msg_type << " handle 0x" << c.handle
       << std::dec << " nb " << int{c.nonblocking} << " dma " << int{c.dma} << " attest "
       << int{c.attest} << " class " << c.req_class << " timeout " << c.timeout_s << std::hex
       << " p1/p2 0x" << c.param1 << "/0x" << c.param2 << std::dec << " dlen/rlen " << c.dlen << "/"
       << c.rlen << std::hex << " context 0x" << c.context << " key 0x" << c.key_handle << std::dec
       << "\n  inputs:";
    for (const EngineInput &in : c.inputs) {
        os << "\n   [" << in.bytes.size() << " used " << in.used << "]";
        for (size_t i = 0; i < in.bytes.size() && i < 96; ++i) {
            static const char kHex[] = "0123456789abcdef";
            os << (i % 4 ? "" : " ") << kHex[in.bytes[i] >> 4] << kHex[in.bytes[i] & 15];
        }
    }
    os << "\n  outputs:";
    for (const EngineOutput &o : c.outputs) os << " " << o.len << "/" << o.word;
    return os;
}

inline EngineCapture capture_engine(const fake::Message &m) {
    EngineCapture c;
    const Bytes &b = m.body;
    c.opcode = m.header.opcode;
    c.msg_type = m.header.msg_type;
    c.handle = m.header.sess_handle;
    c.nonblocking = m.header.nonblocking;
    if (b.size() < HSM_REQ_PART_SIZE) return c;
    HsmReqPart part;
    std::memcpy(&part, b.data(), sizeof part);
    c.dma = part.dma_mode;
    c.attest = part.attest;
    c.param1 = part.param1;
    c.param2 = part.param2;
    c.dlen = part.dlen;
    c.rlen = part.rlen;
    c.req_class = part.req_class;
    c.timeout_s = part.timeout_s;
    c.context = part.context;
    c.key_handle = part.key_handle;
    size_t desc = HSM_REQ_PART_SIZE;
    size_t data = desc + BUF_DESC_SIZE * (part.n_in + part.n_out);
    for (uint32_t i = 0; i < uint32_t{part.n_in} + part.n_out && data <= b.size(); ++i) {
        BufDesc d;
        std::memcpy(&d, b.data() + desc + BUF_DESC_SIZE * i, sizeof d);
        if (d.kind == 0) {
            size_t n = std::min<size_t>(d.len, b.size() - data);
            c.inputs.push_back({Bytes(b.begin() + static_cast<long>(data),
                                      b.begin() + static_cast<long>(data + n)),
                                d.aux});
            data += n;
        } else {
            c.outputs.push_back({d.len, d.aux});
        }
    }
    return c;
}

#endif
