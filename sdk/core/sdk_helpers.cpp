// Small helpers of the start-up family: version checks, the thread's token
// flags from key templates, the login-nonce TLV, the completion poll, the
// prepared-request send, the epoll helpers and a bounded string copy. Pure
// functions of their arguments apart from the thread-local token flags.
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "byte_order.h"
#include "token_flags.h"

namespace {

constexpr uint32_t kTokenAttribute = 1;

void format_version(const uint8_t *v, char *out, size_t len) {
    if (v[4])
        std::snprintf(out, len, "%u.%02u.%02u.%02u-Tag%02u", v[0], v[1], v[2], v[3], v[4]);
    else
        std::snprintf(out, len, "%u.%02u.%02u.%02u", v[0], v[1], v[2], v[3]);
}

}  // namespace

// The block holds the client's version at byte 0 and the SDK API version at byte 8. Only the
// latter's first four bytes are compared with own, so versions that differ just in the tag are
// compatible; the client's version is merely printed.
extern "C" int is_sdk_version_compatible(const uint8_t *block, const uint8_t *own) {
    char a[64], b[64];
    format_version(block + 8, b, sizeof b);
    if (std::memcmp(block + 8, own, 4) == 0) {
        format_version(block, a, sizeof a);
        std::printf("Version info, Client Version: %s, SDK API Version: %s\n", a, b);
        return 1;
    }
    format_version(own, a, sizeof a);
    std::printf("Version Mismatch with sdk api, component version: %s SDK API Version: %s\n", a, b);
    return 0;
}

// The answer is 1 unless an entry with id 1 says otherwise, so a null, empty or cut-off template
// counts as a token template. The first such entry decides.
extern "C" int is_token_template(uint32_t len, const uint8_t *tmpl) {
    uint32_t at = 0;
    // Entries {id; length; value}, big-endian; one that runs past the end stops the walk.
    while (tmpl && at + 8 <= len) {
        uint32_t id = get_be32(tmpl + at);
        uint32_t value_len = get_be32(tmpl + at + 4);
        // The loop condition keeps len - at - 8 from going below zero. With len 20 and at 0, a
        // value may take up to 12 bytes.
        if (value_len > len - at - 8) break;
        if (id == kTokenAttribute) {
            // The value is decimal text without a guaranteed NUL; copying at most 15 bytes into a
            // zeroed buffer of 16 ends it for strtol.
            char text[16] = {};
            std::memcpy(text, tmpl + at + 8, value_len < 15 ? value_len : 15);
            return std::strtol(text, nullptr, 10) == 1 ? 1 : 0;
        }
        at += 8 + value_len;
    }
    return 1;
}

// Two token templates set only bIsToken_op. A mixed pair, in either order, leaves both flags at 1.
// A null first template changes neither flag.
extern "C" void update_thread_token_op(uint32_t len1, const uint8_t *tmpl1, uint32_t len2,
                                       const uint8_t *tmpl2) {
    if (!tmpl1) {
        std::printf("\n\tNull parameters are passed");
        return;
    }
    bIsToken_op = static_cast<uint8_t>(is_token_template(len1, tmpl1));
    if (!tmpl2) return;
    bool second_token = is_token_template(len2, tmpl2) == 1;
    if (second_token && !bIsToken_op) {
        bIsToken_op = 1;
        bIsTokenAndSession_op = 1;
    } else if (!second_token && bIsToken_op) {
        bIsTokenAndSession_op = 1;
    }
}

// The element is three big-endian words (1, 1, the length) followed by the nonce. It is stored in
// *tlv only on success and then belongs to the caller, who releases it with free().
extern "C" StatusCode set_nonce_in_TLV(const uint8_t *nonce, uint32_t len, uint8_t **tlv) {
    size_t size = size_t{len} + 12;
    auto *t = static_cast<uint8_t *>(std::calloc(1, size));
    if (!t) {
        std::printf("%s:%d: calloc failed for length : %ld \r\n", __func__, __LINE__,
                    static_cast<long>(size));
        return ZYM2_ERR_ALLOC;
    }
    put_be32(t, 1);
    put_be32(t + 4, 1);
    put_be32(t + 8, len);
    if (len) std::memcpy(t + 12, nonce, len);
    *tlv = t;
    return ZYM2_SUCCESS;
}

// A 4-byte nonce fits the request's own word and needs no allocation, which the null *tlv shows.
// Other lengths leave the word untouched and give an element the caller frees.
extern "C" StatusCode set_nonce_in_request(const uint8_t *nonce, uint32_t len, uint8_t **tlv,
                                           uint8_t *word) {
    *tlv = nullptr;
    if (len == 4) {
        std::memcpy(word, nonce, 4);
        return ZYM2_SUCCESS;
    }
    return set_nonce_in_TLV(nonce, len, tlv);
}

extern "C" StatusCode Zym2CheckForCompletionCommon(uint32_t request_id) {
    // Starting as pending means that a poll which succeeds without storing a status reads as not
    // finished rather than as done.
    PollBlock block{request_id, ZYM2_ERR_REQUEST_PENDING};
    StatusCode rc = kxm_amberward_cli_send_daemon(&block, CALL_POLL, 0, nullptr, nullptr);
    return rc != ZYM2_SUCCESS ? rc : block.status;
}

// Returns only the transport's result; the caller must still look at the status in the record, as
// Request::send() does.
extern "C" StatusCode compat_ioctl(ApiRequest *req) {
    if (!req) return ZYM2_ERR_INVALID_INPUT;
    return kxm_amberward_cli_send_daemon(req, CALL_REQUEST, req->nonblocking != 0 ? 1 : 0, nullptr,
                                         nullptr);
}

// Returns the epoll descriptor, which the caller closes, or -1 when none could be created and -2
// when a later step failed; the instance is closed before each -2. Linux ignores size but requires
// it to be above 0.
extern "C" int Zym2EpollInit(struct epoll_event *ev, int size, uint32_t dev) {
    int epfd = epoll_create(size);
    if (epfd < 0) {
        std::printf("Failed to create epoll instance");
        return -1;
    }
    if (!ev || dev >= ZYM2_MAX_DEVICES) {
        std::printf("epoll_ctl failed");
        close(epfd);
        return -2;
    }
    int handle;
    {
        // The lock covers just the read of the shared handle table and is released before
        // epoll_ctl.
        std::lock_guard<ReentrantLock> start(sdk_start_lock);
        handle = ZYM1_driver_handle[dev];
    }
    ev->events = EPOLLIN;
    ev->data.fd = handle;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, handle, ev) != 0) {
        std::printf("epoll_ctl failed");
        close(epfd);
        return -2;
    }
    return epfd;
}

// A return of 0 means the timeout passed without an event. A wait interrupted by a signal also
// ends as -1.
extern "C" int Zym2EpollWait(int epfd, struct epoll_event *events, int max_events, int timeout_ms) {
    int n = epoll_wait(epfd, events, max_events, timeout_ms);
    if (n < 0) {
        std::printf("epoll_wait returned error");
        return -1;
    }
    return n;
}

// Unlike strncpy it always adds a NUL and does not pad, so dst needs n + 1 bytes: "abcdef" with n
// 4 writes "abcd" and a NUL in the fifth byte.
extern "C" int zt4k_strncpy(char *dst, const char *src, size_t n) {
    if (!dst || !src) return -1;
    size_t len = strnlen(src, n);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return 0;
}
