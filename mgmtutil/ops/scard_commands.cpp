// The card commands: one zeroed request frame each, its command word at 0,
// data at 13 with a length word right behind the command's area. Lengths
// an answer states are held to the area and to the caller's buffer.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "scard_link.h"

namespace amberw {

namespace {

// The data starts at an odd offset, so the words around it are written and read byte by byte.
constexpr size_t kDataAt = 13;
constexpr uint32_t kSign = 2, kPutCert = 10, kGetCert = 11, kPutRandom = 12, kGetRandom = 13,
                   kPutKek = 14, kGetKek = 15, kPutKbk = 16, kGetKbk = 17, kEnd = 100;
// Place of the extra argument when a certificate is sent. Four bytes are written here, so a frame
// must reach at least offset 8213.
constexpr size_t kCertArgAt = 8209;

// Least significant byte first, whatever the host's order: 0x0102 becomes 02 01 00 00.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not shift
// into an int's sign bit.
uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Frames carry key encryption and backup keys both ways: every frame is
// wiped before its memory goes back.
struct WipeFrame {
    void operator()(ScardFrameBuf *f) const {
        // OPENSSL_cleanse is used because a plain memset right before delete may be optimised
        // away.
        OPENSSL_cleanse(f->bytes, sizeof f->bytes);
        delete f;
    }
};
using Frame = std::unique_ptr<ScardFrameBuf, WipeFrame>;

// A zeroed frame of the command (heap: a frame is 8 KiB).
Frame frame_of(uint32_t command) {
    // Ownership is taken at once, so the frame is wiped and freed on every return path of its
    // user.
    Frame f(new ScardFrameBuf);
    std::memset(f->bytes, 0, sizeof f->bytes);
    put_le32(f->bytes, command);
    return f;
}

// Command 0 is only a placeholder; this frame is there to receive an answer.
Frame zeroed_frame() {
    return frame_of(0);
}

// Copies `len` bytes and their length word into the area; false when the
// area is too small.
bool put_area(ScardFrameBuf *f, size_t area, const uint8_t *data, uint32_t len) {
    // Refused before anything is written, so the data cannot run into the length word behind the
    // area.
    if (len > area) return false;
    if (len) std::memcpy(f->bytes + kDataAt, data, len);
    // Written for empty data too; the word sits at 13 + area, not directly behind the data.
    put_le32(f->bytes + kDataAt + area, len);
    return true;
}

// The answer's data into the caller's buffer: its length word must fit the
// area and the buffer.
bool take_area(const ScardFrameBuf &f, size_t area, uint8_t *buf, uint32_t *len) {
    uint32_t n = get_le32(f.bytes + kDataAt + area);
    // *len is the buffer's capacity on entry. On a refusal neither the buffer nor *len is changed.
    if (n > area || n > *len) return false;
    std::memcpy(buf, f.bytes + kDataAt, n);
    *len = n;
    return true;
}

// Shared path for sending random data, KEKs and KBKs. Only the transfer's result is examined, the
// answer's content is not.
int send_data(uint32_t command, const uint8_t *data, uint32_t len) {
    auto req = frame_of(command);
    auto ans = zeroed_frame();
    if (!put_area(req.get(), kScardDataArea, data, len)) {
        std::printf("Failed to copy data\n");
        return static_cast<int>(kScardFailed);
    }
    if (transfer_scard_data_over_network(req.get(), ans.get()) != 0) {
        std::printf("Failed to send data over network\n");
        return static_cast<int>(kScardFailed);
    }
    return 0;
}

// Shared path for the matching reads. The pointers are checked before the transfer, so a bad call
// sends nothing.
int get_data(uint32_t command, uint8_t *buf, uint32_t *len) {
    auto req = frame_of(command);
    auto ans = zeroed_frame();
    if (!buf || !len) return static_cast<int>(kScardFailed);
    if (transfer_scard_data_over_network(req.get(), ans.get()) != 0) {
        std::printf("Failed to get data over network\n");
        return static_cast<int>(kScardFailed);
    }
    if (!take_area(*ans, kScardDataArea, buf, len)) {
        std::printf("Failed to copy data\n");
        return static_cast<int>(kScardFailed);
    }
    return 0;
}

}  // namespace

// Sends the SHA-256 of the data, not the data itself. The result is a malloc block of
// kScardSignatureSize bytes that the caller must release with free; null means failure.
uint8_t *scard_get_signature(const uint8_t *data, size_t len) {
    auto *sig = static_cast<uint8_t *>(std::malloc(kScardSignatureSize));
    if (!sig) {
        std::printf("Failed to allocate memory\n");
        return nullptr;
    }
    auto req = frame_of(kSign);
    auto ans = zeroed_frame();
    SHA256(data, len, req->bytes + kDataAt);
    // The length word says 32, the digest's size, though it stands behind the full signature area.
    put_le32(req->bytes + kDataAt + kScardSignatureSize, SHA256_DIGEST_LENGTH);
    if (transfer_scard_data_over_network(req.get(), ans.get()) != 0) {
        std::printf("Failed to Get Signature\n");
        std::free(sig);
        return nullptr;
    }
    // The copy has a fixed size, equal to the block allocated above.
    std::memcpy(sig, ans->bytes + kDataAt, kScardSignatureSize);
    return sig;
}

int scard_send_cert(const uint8_t *cert, uint32_t len, uint32_t arg) {
    auto req = frame_of(kPutCert);
    auto ans = zeroed_frame();
    if (!put_area(req.get(), kScardCertArea, cert, len)) {
        std::printf("Failed to copy certificate\n");
        return static_cast<int>(kScardFailed);
    }
    // The argument has its own field beyond the certificate, unlike in scard_get_cert, where it
    // takes the data's place at 13.
    put_le32(req->bytes + kCertArgAt, arg);
    if (transfer_scard_data_over_network(req.get(), ans.get()) != 0) {
        std::printf("Failed to send certificate over network\n");
        return static_cast<int>(kScardFailed);
    }
    return 0;
}

// On success *len goes from the buffer's capacity to the certificate's length; every failure gives
// kScardFailed.
int scard_get_cert(uint8_t *buf, uint32_t *len, uint32_t arg) {
    auto req = frame_of(kGetCert);
    auto ans = zeroed_frame();
    if (!buf || !len) return static_cast<int>(kScardFailed);
    put_le32(req->bytes + kDataAt, arg);
    if (transfer_scard_data_over_network(req.get(), ans.get()) != 0) {
        std::printf("Failed to get certificate over network\n");
        return static_cast<int>(kScardFailed);
    }
    if (!take_area(*ans, kScardCertArea, buf, len)) {
        std::printf("Failed to copy certificate\n");
        return static_cast<int>(kScardFailed);
    }
    return 0;
}

// This and the next five functions only bind a command word to send_data or get_data, so their
// limits and error codes are the ones set there.
int scard_send_random(const uint8_t *data, uint32_t len) {
    return send_data(kPutRandom, data, len);
}
int scard_send_kek(const uint8_t *data, uint32_t len) {
    return send_data(kPutKek, data, len);
}
int scard_send_kbk(const uint8_t *data, uint32_t len) {
    return send_data(kPutKbk, data, len);
}
int scard_get_random(uint8_t *buf, uint32_t *len) {
    return get_data(kGetRandom, buf, len);
}
int scard_get_kek(uint8_t *buf, uint32_t *len) {
    return get_data(kGetKek, buf, len);
}
int scard_get_kbk(uint8_t *buf, uint32_t *len) {
    return get_data(kGetKbk, buf, len);
}

int scard_send_end(int force) {
    // Without force, nothing is sent when no last command is recorded, and that counts as success.
    if (!force && !scard_last_command) return 0;
    auto req = frame_of(kEnd);
    // No answer frame is passed for this command.
    int rc = transfer_scard_data_over_network(req.get(), nullptr);
    if (rc != 0) {
        std::printf("Failed to send data to scard\n");
        return rc;
    }
    // Cleared only after a successful send. After a failure this function leaves it as it is and
    // returns the transfer's own code.
    scard_last_command = 0;
    return 0;
}

}  // namespace amberw
