// The request builders' frame: body writer, request record, the send
// through the linked build's backend and the result order. Touches only the
// builder's stack, the caller's buffers and the backend table.
#include "request_frame.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zym2 {

namespace {

// usleep counts microseconds, so a pause of 200 ms becomes 200000; the 32-bit product holds up to
// 4294967 ms.
void pause_ms(uint32_t ms) {
    usleep(ms * 1000u);
}

}  // namespace

void (*sleep_ms)(uint32_t ms) = pause_ms;

// The whole buffer is zeroed before any field is written, so bytes a builder leaves out go to the
// HSM as zero rather than as old stack contents. The buffer stays the builder's and must outlive
// the Body.
Body::Body(uint8_t *buf, uint32_t size) : buf_(buf), size_(size) {
    std::memset(buf_, 0, size_);
}

// Bounds check behind the field writers. The sum is taken in 64 bits so that a huge offset cannot
// wrap round to a small one. In a 32-byte body a word at offset 28 just fits (28 + 4 = 32), while
// offset 29 aborts.
uint8_t *Body::at(uint32_t offset, uint32_t n) {
    // Offsets are the builders' constants: a field outside its body is a
    // builder's fault, never the caller's, and must not write past it.
    if (uint64_t{offset} + n > size_) std::abort();
    return buf_ + offset;
}

Body &Body::u8(uint32_t at_off, uint8_t v) {
    *at(at_off, 1) = v;
    return *this;
}

Body &Body::u16(uint32_t at_off, uint16_t v) {
    put_be16(at(at_off, 2), v);
    return *this;
}

Body &Body::u32(uint32_t at_off, uint32_t v) {
    put_be32(at(at_off, 4), v);
    return *this;
}

Body &Body::u64(uint32_t at_off, uint64_t v) {
    put_be64(at(at_off, 8), v);
    return *this;
}

// A length of 0 skips the bounds check as well as the copy, so an absent optional field may come
// with a null pointer.
Body &Body::bytes(uint32_t at_off, const void *p, uint32_t n) {
    if (n) std::memcpy(at(at_off, n), p, n);
    return *this;
}

// The whole field is claimed before the text is measured, so a field that overruns the body aborts
// even for a short text. In a field of 8, "operator1" is cut to "operato" plus the NUL. The field
// must be at least 1 byte, since field - 1 is unsigned.
Body &Body::text(uint32_t at_off, const char *s, uint32_t len, uint32_t field) {
    uint8_t *to = at(at_off, field);
    uint32_t n = s ? static_cast<uint32_t>(strnlen(s, len)) : 0;
    if (n > field - 1) n = field - 1;
    std::memcpy(to, s, n);
    to[n] = 0;
    return *this;
}

Request::Request(uint16_t opcode, uint32_t handle, uint16_t req_class, uint32_t timeout_s)
    : Request(nullptr, opcode, handle, req_class, timeout_s) {}

// Without a caller's record rec_ points at own_ inside this object, so a copied Request would
// point at the source's record. The chosen record is cleared first: whatever the caller had stored
// in it is lost, and it must outlive the Request.
Request::Request(ApiRequest *caller_record, uint16_t opcode, uint32_t handle, uint16_t req_class,
                 uint32_t timeout_s)
    : rec_(caller_record ? caller_record : &own_) {
    *rec_ = ApiRequest{};
    rec_->opcode = opcode;
    rec_->req_class = req_class;
    rec_->sess_handle = handle & kHandleMask;
    rec_->timeout_s = timeout_s;
}

// Keeps only the pointer, so the bytes must stay in place until send() returns. Inputs are
// recorded in the order of the calls.
Request &Request::in(const void *buf, uint32_t len) {
    if (rec_->n_in >= ZYM2_MAX_BUFFERS) std::abort();  // a builder names at most 32
    rec_->in_ptr[rec_->n_in] = const_cast<void *>(buf);
    rec_->in_size[rec_->n_in] = len;
    ++rec_->n_in;
    return *this;
}

// The output named first is the one busy(), reply_be32() and the reply word are read from, so the
// reply buffer has to come before the data outputs.
Request &Request::out(void *buf, uint32_t len) {
    if (rec_->n_out >= ZYM2_MAX_BUFFERS) std::abort();
    rec_->out_ptr[rec_->n_out] = buf;
    rec_->out_size[rec_->n_out] = len;
    ++rec_->n_out;
    return *this;
}

Request &Request::context(uint64_t c) {
    rec_->context = c;
    return *this;
}

Request &Request::key(uint64_t k) {
    rec_->key_handle = k;
    return *this;
}

Request &Request::key_node(uint8_t node) {
    key_node_ = true;
    node_ = node;
    return *this;
}

Request &Request::param1(uint16_t v) {
    rec_->param1 = v;
    param1_set_ = true;
    return *this;
}

Request &Request::param2(uint16_t v) {
    rec_->param2 = v;
    param2_set_ = true;
    return *this;
}

Request &Request::rlen(uint16_t v) {
    rec_->rlen = v;
    rlen_set_ = true;
    return *this;
}

Request &Request::type(uint32_t req_type) {
    rec_->nonblocking = req_type != 0 ? 1 : 0;
    return *this;
}

Request &Request::request_id(uint32_t *out) {
    request_id_ = out;
    return *this;
}

Request &Request::target(void *t) {
    target_ = t;
    return *this;
}

Request &Request::accept_partial() {
    accept_partial_ = true;
    return *this;
}

Request &Request::limit_input() {
    limit_input_ = true;
    return *this;
}

Request &Request::no_reply_word() {
    reply_word_ = false;
    return *this;
}

// Keeps the largest end seen, so calls may come in any order and a smaller one cannot weaken the
// check.
Request &Request::reply_fields(uint32_t end) {
    reply_fields_ = end > reply_fields_ ? end : reply_fields_;
    return *this;
}

Request &Request::whole_outputs(bool on) {
    whole_outputs_ = on;
    return *this;
}

// With 16 bytes delivered, offset 12 reads bytes 12-15 and offset 13 gives 0. A 0 can thus also be
// a real zero word; delivered(0) tells the two apart.
uint32_t Request::reply_be32(uint32_t at) const {
    if (!rec_->n_out || !reply() || uint64_t{at} + 4 > delivered(0)) return 0;
    return get_be32(reply() + at);
}

Request &Request::resend_while_busy() {
    resend_ = true;
    return *this;
}

Request &Request::through_compat_ioctl() {
    compat_ = true;
    return *this;
}

Request &Request::call_type(uint32_t type) {
    call_type_ = type;
    return *this;
}

Request &Request::attest() {
    rec_->attest = 1;
    return *this;
}

Request &Request::aux(const void *a) {
    aux_ = a;
    return *this;
}

// Before send() this adds up capacities; afterwards the same sizes hold what was delivered, so a
// builder that needs the capacity must ask first.
uint32_t Request::out_total() const {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < rec_->n_out; ++i) sum += rec_->out_size[i];
    return sum;
}

bool Request::accepted_partial(StatusCode code) {
    bool yes = accept_partial_ && is_valid_cluster_ha_op_response(rec_->opcode, code);
    if (yes) partial_ = true;
    return yes;
}

// A key node wins over the compat path, which wins over the ordinary send. The call type and aux
// reach only the ordinary send, where a target takes the place of aux.
StatusCode Request::transport() {
    StatusCode rc;
    if (key_node_)
        rc = sdk_backend.send_key_handle(rec_, node_, target_);
    else if (compat_)
        rc = compat_ioctl(rec_);
    else
        rc = sdk_backend.send(rec_, call_type_, rec_->nonblocking == 1 ? 1 : 0, nullptr,
                              target_ ? target_ : const_cast<void *>(aux_));
    if (request_id_ && !target_) *request_id_ = rec_->req_id;
    return rc;
}

// Busy can arrive as the status or, under a good status, as the first reply word. The word is
// looked at only when at least 4 bytes were delivered.
bool Request::busy() const {
    if (rec_->status == ZYM2_ERR_HSM_BUSY_RETRY) return true;
    return rec_->n_out && rec_->out_size[0] >= 4 && reply() &&
           get_be32(reply()) == ZYM2_ERR_HSM_BUSY_RETRY;
}

// send() restores the capacities before this call, so the entire reply buffer is zeroed and not
// just the part the last answer filled.
void Request::clear_reply() {
    if (rec_->n_out && rec_->out_ptr[0]) std::memset(rec_->out_ptr[0], 0, rec_->out_size[0]);
}

// Outputs of 16 and 70000 bytes total 70016, so the larger is cut to 65535 - 16 = 65519. One round
// may not do: with two outputs of 70000 the first drops to 0, and the second round cuts the other
// to 65535. Each round settles one output, so n_out rounds are enough.
void Request::fit_outputs() {
    if (rec_->req_class == REQ_CLASS_CLUSTER_SM) return;
    // The largest output (the caller's buffer) gives up the excess, so the
    // fixed outputs beside it (reply, attestation) keep their room.
    for (uint32_t round = 0; round < rec_->n_out; ++round) {
        uint64_t total = 0;
        uint32_t largest = 0;
        for (uint32_t i = 0; i < rec_->n_out; ++i) {
            total += rec_->out_size[i];
            if (rec_->out_size[i] > rec_->out_size[largest]) largest = i;
        }
        if (total <= 0xFFFF) return;
        uint64_t others = total - rec_->out_size[largest];
        rec_->out_size[largest] = wire_capacity(
            rec_->out_size[largest], others > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(others));
    }
}

StatusCode Request::send() {
    // A non-blocking caller needs the id to poll for completion, so the request is refused before
    // anything is sent.
    if (rec_->nonblocking && !request_id_) {
        std::printf("null request_id pointer in non blocking request");
        return ZYM2_ERR_NULL_REQUEST_ID;
    }
    // Fitting comes before the sums and the capacity copy, so rlen, param2 and the later check for
    // unfilled outputs all work with the fitted sizes.
    fit_outputs();
    uint64_t in_total = 0, out_total = 0;
    for (uint32_t i = 0; i < rec_->n_in; ++i) in_total += rec_->in_size[i];
    for (uint32_t i = 0; i < rec_->n_out; ++i) out_total += rec_->out_size[i];
    // Tested on the 64-bit sum, before it is narrowed to the 16-bit dlen: 8192 bytes pass, 8193
    // are refused.
    if (limit_input_ && in_total > kCheckedInputLimit) return ZYM2_ERR_INPUT_TOO_BIG;
    rec_->dlen = static_cast<uint16_t>(in_total);
    // The defaults depend on the set flags and not on the value, so a builder can name an explicit
    // 0 and have it kept.
    if (!param1_set_) rec_->param1 = rec_->dlen;
    if (!rlen_set_) rec_->rlen = static_cast<uint16_t>(out_total);
    if (!param2_set_) rec_->param2 = static_cast<uint16_t>(out_total);

    partial_ = false;
    // The transport lowers each output's size to what an answer delivered
    // (the daemon's busy answer carries 16 bytes): a resend asks again for
    // the outputs' whole capacity.
    uint32_t capacity[ZYM2_MAX_BUFFERS];
    std::memcpy(capacity, rec_->out_size, sizeof capacity);
    StatusCode rc = transport();
    // With a target the transport's result is final: status, reply word and outputs are not
    // examined, and nothing is resent.
    if (target_) return rc;
    // At most 100 resends with 200 ms each, about 20 seconds of pauses. A transport failure ends
    // the loop, and a status that is still busy is returned below like any other.
    if (resend_) {
        // Each resend is followed by the pause, so four busy answers cost
        // four pauses.
        for (uint32_t n = 0; rc == ZYM2_SUCCESS && busy() && n < kBusyResends; ++n) {
            std::memcpy(rec_->out_size, capacity, sizeof capacity);
            clear_reply();
            rc = transport();
            sleep_ms(kBusyPauseMs);
        }
    }
    // An accepted partial result does not end the call; the reply word and the delivered lengths
    // are still checked and can still fail it.
    if (rc != ZYM2_SUCCESS && !accepted_partial(rc)) return rc;
    if (rec_->status != ZYM2_SUCCESS && !accepted_partial(rec_->status)) return rec_->status;
    if (!reply_word_ || !rec_->n_out || !reply())
        return whole_outputs_ ? unfilled_output(*rec_, capacity) : ZYM2_SUCCESS;
    // Bytes that did not arrive are the builder's zeroes, never the HSM's
    // word or fields.
    uint32_t arrived = delivered(0);
    StatusCode word = arrived >= 4 ? get_be32(reply()) : ZYM2_SUCCESS;
    // With reply_fields(24) and 16 bytes delivered, a word of 0 fails as short, but an error word
    // is returned as it is, because an error answer need not carry the fields.
    if (arrived < 4 || (word == ZYM2_SUCCESS && arrived < reply_fields_))
        return short_reply(arrived, arrived < 4 ? 4u : reply_fields_);
    if (word == ZYM2_SUCCESS && whole_outputs_) return unfilled_output(*rec_, capacity);
    return word;
}

StatusCode short_reply(uint32_t arrived, uint32_t needed) {
    std::printf("Reply of %u bytes is short of its fields (%u bytes)\n", arrived, needed);
    return ZYM2_ERR_INVALID_MEMCPY;
}

StatusCode unfilled_output(const ApiRequest &rec, const uint32_t *capacity) {
    for (uint32_t i = 0; i < rec.n_out && i < ZYM2_MAX_BUFFERS; ++i) {
        // Bytes the call does not keep have no buffer to tell what came.
        if (rec.out_ptr[i] && rec.out_size[i] < capacity[i]) {
            std::printf("Output %u got %u of its %u bytes\n", i, rec.out_size[i], capacity[i]);
            return ZYM2_ERR_INVALID_MEMCPY;
        }
    }
    return ZYM2_SUCCESS;
}

NonceElement::~NonceElement() {
    std::free(p_);
}

// Can be called again: the earlier element is freed first, which invalidates pointers from data().
// After a failure the object is empty, with a null pointer and size 0. The 12 extra bytes are the
// three leading words, so a 20-byte nonce gives 32.
StatusCode NonceElement::build(const uint8_t *nonce, uint32_t len) {
    std::free(p_);
    p_ = nullptr;
    StatusCode rc = set_nonce_in_TLV(nonce, len, &p_);
    size_ = rc == ZYM2_SUCCESS ? len + 12 : 0;
    return rc;
}

// The device bits and the low 14 bits do not count: 0x40000005 is refused, 0x00004000 passes.
StatusCode check_app_handle(uint32_t handle) {
    return (handle & kAppBits) == 0 ? ZYM2_ERR_LIB_NOT_INITIALIZED : ZYM2_SUCCESS;
}

// "admin" passes with len 5 and fails with 4 or 6. Counting stops at count_limit, so a len above
// that limit cannot match. With max_chars 5 the same name is refused, as it must be shorter.
StatusCode check_name(const char *name, uint32_t len, uint32_t count_limit, uint32_t max_chars) {
    if (!name || strnlen(name, count_limit) != len) return ZYM2_ERR_INVALID_INPUT;
    if (max_chars && len >= max_chars) return ZYM2_ERR_INVALID_STRING;
    return ZYM2_SUCCESS;
}

}  // namespace zym2
