// Tables, checks and the request builder of the TLS-offload calls.
#include "ssl_request.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "hash_tables.h"
#include "zym2_init.h"

namespace kestrix {

namespace {

// Holds the lookup tables and checks behind the TLS calls and the builder that gathers a request.
// A caller validates its arguments, constructs an SslRequest, adds parameters, inputs and outputs
// in wire order, and calls send last. Each added buffer takes the next slot and grows the running
// totals, which send writes into the record. Inputs are either borrowed from the caller or held by
// the request, and both kinds must stay in place until send has run.
constexpr uint32_t kTimeoutSeconds = 10;

}  // namespace

Cipher cipher_of(uint32_t code) {
    switch (code) {
        case 4:
        case 6:
            return {CipherKind::Aead, 0, 8};
        case 5:
        case 7:
            return {CipherKind::Block16, 16, 16};
        case 12:
        case 13:
        case 14:
        case 15:
            return {CipherKind::Block8, 8, 8};
        case 8:
        case 9:
        case 11:
            return {CipherKind::Stream, 0, 0};
        default:
            // Codes outside the table come back as Unknown, which check_algorithms refuses, so the
            // length helpers work on known ciphers.
            return {CipherKind::Unknown, 0, 0};
    }
}

uint32_t hash_length(uint32_t hash_type) {
    return zym2::digest_size(hash_type);
}

uint32_t mac_length(const Cipher &c, uint32_t hash_type) {
    return c.kind == CipherKind::Aead ? 16 : hash_length(hash_type);
}

uint32_t finished_length(uint32_t version) {
    switch (version) {
        case 0:
        case 1025:
        case 2049:
            return 16;
        case 1:
            return 40;
        case 1024:
        case 2048:
        case 3072:
            return 24;
        default:
            return 0;
    }
}

bool family_1024(uint32_t version) {
    uint32_t high = (version >> 8) & 0xff;
    // The bound on version matters because high is masked to one byte: without it 0x10400 would
    // pass as 0x400. 1024 and 3072 match, 1025 and 2048 do not.
    return (version & 0xff) == 0 && version <= 0xffff && (high == 4 || high == 12);
}

uint32_t encrypted_finished_length(const Cipher &c, uint32_t mac, uint32_t d) {
    if (c.block == 0) return mac + d;
    // Adding a whole block before dividing always leaves at least one byte of padding: 32 bytes
    // with a block of 16 become 48, not 32.
    return (mac + d + c.block) / c.block * c.block;
}

uint16_t wide_hash_bits(uint32_t version, uint32_t hash_type) {
    // Hash types 4 to 7 give 0x4000 and 8 to 11 give 0x8000.
    return version > 2048 && hash_type > 3 ? static_cast<uint16_t>((hash_type / 4) << 14) : 0;
}

uint16_t handshake_param(uint32_t version, uint32_t hash_type, uint32_t cipher) {
    // Version 1025 with hash 1 and cipher 5 gives 4 | 0x80 | 0x1000 | 1 | 0x28 = 0x10AD. For the
    // versions in finished_length, bits 8 to 10 stay clear, and the callers put the Finished bits
    // there.
    uint32_t w = ((version * 4) & 0xff) | 0x80 | ((version / 64) << 8) | hash_type | (cipher << 3);
    return static_cast<uint16_t>(w | wide_hash_bits(version, hash_type));
}

uint16_t verify_param(uint32_t version, uint32_t hash_type, uint32_t prf_hash, uint32_t cipher) {
    uint32_t w = hash_type | (cipher << 3) | 0x80 | (version << 2);
    // Version 3072 with hash 4, PRF hash 5 and cipher 5 gives 0x30AC, then 0x500 and 0x4000 on
    // top, so 0x75AC.
    if (version > 2048) w |= (prf_hash << 8) | wide_hash_bits(version, hash_type);
    return static_cast<uint16_t>(w);
}

StatusCode check_type_and_context(uint32_t request_type, const uint32_t *request_id,
                                  uint64_t context) {
    if (request_type == 1 && !request_id) {
        std::printf("null request_id pointer in non blocking request");
        return kErrBadArgs;
    }
    // The top bit of the handle selects the stricter alignment: 0x8 passes, but the same value
    // with bit 63 set is refused, being no multiple of 16.
    const uint64_t align = (context >> 63) ? 16 : 8;
    if (context == 0 || context % align != 0) return kErrContextHandle;
    return 0;
}

StatusCode check_algorithms(uint32_t hash_type, uint32_t cipher) {
    if (hash_length(hash_type) == 0) return kErrBadAlgorithm;
    if (cipher > 15 || cipher_of(cipher).kind == CipherKind::Unknown) return kErrBadAlgorithm;
    return 0;
}

SslRequest::SslRequest(uint32_t session, uint32_t request_type, uint16_t major_and_minor,
                       uint16_t req_class, uint64_t context) {
    // The DMA mode is read at every call: the program may change it.
    const uint32_t dma = global_dma_mode;
    // The DMA mode is merged in from bit 7 up, between the major and the minor flags.
    req_.opcode = static_cast<uint16_t>(major_and_minor | (dma << 7));
    req_.dma_mode = dma;
    req_.req_class = req_class;
    req_.sess_handle = session & 0x3FFFFFFFu;
    req_.context = context;
    req_.timeout_s = kTimeoutSeconds;
    req_.nonblocking = request_type == 1 ? 1 : 0;
}

SslRequest &SslRequest::in(const void *buf, uint32_t len) {
    // A null input still takes its slot and full length, so the inputs after it do not shift.
    if (!buf) return in_owned(std::vector<uint8_t>(len, 0), len);
    const uint16_t i = req_.n_in++;
    // Only the pointer is kept, so the caller's buffer must outlive send.
    req_.in_ptr[i] = const_cast<void *>(buf);
    req_.in_size[i] = len;
    req_.in_used[i] = len;
    dlen_ += len;
    return *this;
}

SslRequest &SslRequest::in_owned(std::vector<uint8_t> bytes, uint32_t used) {
    // Growing held_ moves the inner vectors but not their heap storage, so pointers already placed
    // in the record stay valid.
    held_.push_back(std::move(bytes));
    std::vector<uint8_t> &b = held_.back();
    const uint16_t i = req_.n_in++;
    req_.in_ptr[i] = b.data();
    req_.in_size[i] = static_cast<uint32_t>(b.size());
    req_.in_used[i] = used;
    // The total counts the padded size, not the used length.
    dlen_ += static_cast<uint32_t>(b.size());
    return *this;
}

SslRequest &SslRequest::key_in(uint64_t handle) {
    std::vector<uint8_t> be(8);
    // Most significant byte first: bit 49 of the handle ends up as 0x02 in the second byte.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(handle >> (56 - 8 * i));
    return in_owned(std::move(be), 8);
}

SslRequest &SslRequest::sha2_iv_in(uint32_t hash_type) {
    uint8_t iv[64];
    uint32_t len = 0;
    get_sha2_iv(hash_type, iv, &len);
    // get_sha2_iv leaves len alone for a hash without an initial value, so the 0 set above means
    // that no input slot is used.
    if (len == 0) return *this;
    return in_owned(std::vector<uint8_t>(iv, iv + len), len);
}

SslRequest &SslRequest::out(void *buf, uint32_t len) {
    const uint16_t i = req_.n_out++;
    req_.out_ptr[i] = buf;
    req_.out_size[i] = len;
    req_.out_aux[i] = len;
    // Dropped outputs count towards the answer length too, since their bytes are still part of it.
    rlen_ += len;
    return *this;
}

SslRequest &SslRequest::params(uint16_t p1, uint16_t p2) {
    req_.param1 = p1;
    req_.param2 = p2;
    return *this;
}

StatusCode SslRequest::send(uint32_t *request_id) {
    req_.dlen = static_cast<uint16_t>(dlen_);
    req_.rlen = static_cast<uint16_t>(rlen_);
    uint32_t asked[ZYM2_MAX_BUFFERS];
    // The sizes asked for must be saved before the call, because the record's own sizes are
    // overwritten by it.
    std::memcpy(asked, req_.out_size, sizeof asked);
    StatusCode rc = compat_ioctl(&req_);
    // The id is copied out before the status is looked at, so the caller gets it on failure as
    // well.
    if (request_id) *request_id = req_.req_id;
    if (rc != 0) return rc;
    // A non-blocking request returns here, without the size check below.
    if (req_.status != 0 || req_.nonblocking) return req_.status;
    // The transport lowers each output's size to what the answer brought;
    // an output left short holds the caller's old bytes, never a success.
    for (uint32_t i = 0; i < req_.n_out; ++i) {
        if (req_.out_ptr[i] && req_.out_size[i] < asked[i]) {
            std::printf("Output %u got %u of its %u bytes\n", i, req_.out_size[i], asked[i]);
            return kErrShortAnswer;
        }
    }
    return 0;
}

namespace {

uint32_t sha2_iv_length(uint32_t hash_type) {
    return zym2::initial_value(hash_type).len;
}

}  // namespace

void verify_ivs_in(SslRequest &r, uint32_t version, uint32_t hash_type, uint32_t prf_hash) {
    if (version <= 2048) return;
    if (prf_hash > 3) r.sha2_iv_in(prf_hash);
    // When both hashes are the same the value is sent once: PRF hash 5 with hash 5 queues one
    // input, with hash 4 two, the PRF's first. verify_ivs_length repeats these conditions and must
    // change with them.
    if (hash_type > 3 && hash_type != prf_hash) r.sha2_iv_in(hash_type);
}

uint32_t verify_ivs_length(uint32_t version, uint32_t hash_type, uint32_t prf_hash) {
    if (version <= 2048) return 0;
    uint32_t n = prf_hash > 3 ? sha2_iv_length(prf_hash) : 0;
    if (hash_type > 3 && hash_type != prf_hash) n += sha2_iv_length(hash_type);
    return n;
}

uint32_t verify_length(uint32_t version, uint32_t prf_hash) {
    return version <= 2048 ? 36 : hash_length(prf_hash);
}

}  // namespace kestrix

extern "C" void get_sha2_iv(uint32_t hash_type, uint8_t *out, uint32_t *len) {
    zym2::InitialValue v = zym2::initial_value(hash_type);
    // Neither out nor len is written for a hash without an initial value, so callers must set the
    // length to 0 beforehand.
    if (v.len == 0) return;
    std::memcpy(out, v.bytes, v.len);
    *len = v.len;
}

extern "C" StatusCode Zym2ECDHFull(void) {
    return 7;
}
