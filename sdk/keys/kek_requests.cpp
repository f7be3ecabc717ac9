// The host's key-encryption key (28) and password-encryption key (29): the
// request that sends a public key file of the session's device and
// partition, and in KEK mode 0 writes the HSM's public key beside it (owner
// only). Answer lengths are bounded by the buffers they describe before use.
// Stateless; any thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host_key_files.h"
#include "key_requests.h"
#include "zym2_derive.h"

using namespace zym2;
using namespace zym2::keys;

namespace {

constexpr uint16_t kKek = 28, kPek = 29;
constexpr uint32_t kKekReplyLen = 20;
constexpr uint32_t kBlockLen = 32;
constexpr uint32_t kKeyFileMax = 1024;
constexpr uint32_t kPathMax = 256;
constexpr uint32_t kRsaAnswerMin = 256;
constexpr uint32_t kFrameOverhead = 56;
constexpr StatusCode kReadKeyFile = 0x40000223;
constexpr StatusCode kWriteKeyFile = ZYM2_ERR_WRITE_FILE;

// The key file `name` of the session's device and partition.
StatusCode key_file_path(uint32_t session, const char *name, char (&path)[kPathMax]) {
    if (!hostcrypto::device_file_path(path, sizeof path, device_of(session), name,
                                      partition_of(session))) {
        std::printf("Failed to copy directory path of the file.");
        return ZYM2_ERR_INVALID_STRING;
    }
    return ZYM2_SUCCESS;
}

// The whole file, which must fit `buf`: a longer one would be sent cut.
StatusCode read_key_file(const char *path, uint8_t *buf, uint32_t *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Could not open file '%s' for reading.\n", path);
        return kReadKeyFile;
    }
    uint32_t got = 0;
    ssize_t n = 0;
    while (got < *len && ((n = read(fd, buf + got, *len - got)) > 0 || (n < 0 && errno == EINTR)))
        got += n > 0 ? static_cast<uint32_t>(n) : 0;
    uint8_t extra;
    bool whole = n >= 0 && (got < *len || read(fd, &extra, 1) == 0);
    close(fd);
    if (!whole || got == 0) {
        std::printf("Could not read key file '%s' (empty, unreadable or above %u bytes).\n", path,
                    *len);
        return kReadKeyFile;
    }
    *len = got;
    return ZYM2_SUCCESS;
}

// KEK and PEK: the file `name` sent in `mode`; with `hsm_name` the HSM's
// public key goes to that file.
StatusCode exchange(uint32_t session, uint16_t opcode, uint32_t mode, const uint8_t *block,
                    uint32_t *out_len, uint8_t *out, const char *name, const char *hsm_name) {
    char path[kPathMax], hsm_path[kPathMax];
    StatusCode rc = key_file_path(session, name, path);
    if (rc == ZYM2_SUCCESS && hsm_name) rc = key_file_path(session, hsm_name, hsm_path);
    if (rc != ZYM2_SUCCESS) return rc;
    uint8_t key[kKeyFileMax];
    uint32_t key_len = sizeof key;
    if ((rc = read_key_file(path, key, &key_len)) != ZYM2_SUCCESS) return rc;
    uint32_t hsm_len = sizeof key;
    rc = Zym2DeriveStandardKeyCommon(session, opcode, mode, block, key, key_len, out, out_len,
                                     hsm_name ? key : nullptr, hsm_name ? &hsm_len : nullptr);
    if (rc != ZYM2_SUCCESS || !hsm_name) return rc;
    if (hostcrypto::write_key_file(hsm_path, key, hsm_len) != ZYM2_SUCCESS) return kWriteKeyFile;
    return ZYM2_SUCCESS;
}

}  // namespace

extern "C" StatusCode Zym2DeriveStandardKeyCommon(uint32_t session, uint16_t opcode, uint32_t mode,
                                                  const uint8_t *block, const uint8_t *public_key,
                                                  uint32_t public_key_len, uint8_t *out1,
                                                  uint32_t *out1_len, uint8_t *out2,
                                                  uint32_t *out2_len) {
    if (!out1 || !out1_len || !block || *out1_len < kBlockLen || (public_key_len && !public_key))
        return ZYM2_ERR_INVALID_INPUT;
    if (mode == 0) {
        *out1_len = kBlockLen;
        if (!out2 || !out2_len) return ZYM2_ERR_INVALID_INPUT;
    }
    if (uint64_t{public_key_len} + kFrameOverhead > kCheckedInputLimit)
        return ZYM2_ERR_INPUT_TOO_BIG;
    uint8_t body[24], reply[kKekReplyLen] = {};
    Body b(body);
    b.handle(session).u32(20, public_key_len + kBlockLen);
    Request r(opcode, session);
    r.in(b).in(block, kBlockLen).in_opt(public_key, public_key_len);
    r.out(reply, sizeof reply).out(out1, *out1_len).reply_fields(sizeof reply);
    if (mode == 0) r.out(out2, *out2_len);
    StatusCode rc = r.send();
    if (rc != ZYM2_SUCCESS) return rc;
    uint32_t len = get_be32(reply + 16);
    if (mode != 0)
        return returned_length("key exchange length", rc, len, *out1_len, r.delivered(1), out1_len);
    // The HSM's public key follows the first output's 32 bytes, which must
    // have come whole: a short answer leaves the caller's own bytes there.
    if (len < *out1_len || len - *out1_len > *out2_len) return kBufferTooSmall;
    if (!reported_fits("key exchange block", *out1_len, *out1_len, r.delivered(1)))
        return ZYM2_ERR_INVALID_MEMCPY;
    return returned_length("HSM public key length", rc, len - *out1_len, *out2_len, r.delivered(2),
                           out2_len);
}

extern "C" StatusCode Zym2GenKeyEncKeyNew(uint32_t session, uint32_t mode, const uint8_t *block,
                                          uint32_t *out_len, uint8_t *out) {
    if (mode == 1 && (!out_len || *out_len < kRsaAnswerMin)) return ZYM2_ERR_INVALID_INPUT;
    return exchange(session, kKek, mode, block, out_len, out, "kek_pub_key.pem",
                    mode == 0 ? "kek_hsm_pub_key.pem" : nullptr);
}

extern "C" StatusCode Zym2GenKeyEncKey(uint32_t session, const uint8_t *block, uint8_t *out) {
    uint32_t len = kBlockLen;
    return Zym2GenKeyEncKeyNew(session, 0, block, &len, out);
}

extern "C" StatusCode Zym2GenPswdEncKey(uint32_t session, const uint8_t *block, uint32_t *out_len,
                                        uint8_t *out) {
    return exchange(session, kPek, 1, block, out_len, out, "pek_pub_key.pem", nullptr);
}
