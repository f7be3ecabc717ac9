// Login (13), logout (14) and authorizing a user for one key (266). Login
// and logout are resent while the daemon or the HSM answers busy; login and
// authorize-user copy the login nonce the HSM returns. Stateless.
#include <cstdio>
#include <cstring>

#include "request_frame.h"
#include "zym2_sessions.h"

using namespace zym2;

namespace {

// Builds the login, logout and authorize-user requests and hands the nonce the HSM returns back to
// the caller. The login variants all end in Zym2LoginHSMCommon and the logout variants in
// logout_common, which build the requests. A nonce length is both input and output: it enters as
// the room in the buffer and leaves as the length returned, so it must be set before the call.
constexpr uint16_t kOpLogin = 13;
constexpr uint16_t kOpLogout = 14;
constexpr uint16_t kOpAuthorizeUser = 266;
constexpr uint32_t kUserBody = 64;
constexpr uint32_t kPasswordArea = 484;  // password, second factor and padding
constexpr uint32_t kNameChars = 32;
constexpr uint32_t kAuthorizeBody = 352;
constexpr uint32_t kAuthorizeNameChars = 31;
constexpr uint32_t kDaemonMinNonce = 4;

// The nonce the HSM returned (length at reply byte 16, bytes from 24) into
// the caller's buffer, which holds `*len` bytes.
StatusCode copy_returned_nonce(const uint8_t *reply, uint8_t *nonce, uint16_t *len,
                               const char *failure_text) {
    uint16_t returned = get_be16(reply + 16);
    // The length comes from the reply, so it is held against both buffers: the caller's room and
    // the reply bytes from 24 on. With room for 16, a returned length of 32 fails and leaves the
    // nonce and its length as they were.
    if (returned > *len || returned > ZYM2_LOGIN_REPLY_LEN - 24) {
        std::printf("%s", failure_text);
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    std::memcpy(nonce, reply + 24, returned);
    *len = returned;
    return ZYM2_SUCCESS;
}

StatusCode logout_common(uint32_t handle, void *target, uint32_t *request_id) {
    uint8_t body[20], reply[16] = {};
    Body b(body);
    b.handle(handle);
    return Request(kOpLogout, handle)
        .in(b)
        .out(reply, sizeof reply)
        .target(target)
        .request_id(request_id)
        .resend_while_busy()
        .send();
}

// Daemon build: the request travels with the login nonce of the server.
StatusCode check_required_nonce(const AuthorizeUserArgs &a) {
    // Builds whose row does not ask for a nonce pass here even with none; the upper bound for a
    // nonce they do send is checked by ZymAuthorizeUser itself.
    if (!sdk_backend.builders->authorize_user_needs_nonce) return ZYM2_SUCCESS;
    if (!a.nonce || a.nonce_len == 0) {
        std::printf("Login Nonce buffer is empty");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (a.nonce_len < kDaemonMinNonce || a.nonce_len > ZYM2_MAX_NONCE) {
        std::printf("Login nonce size invalid");
        return ZYM2_ERR_INVALID_INPUT;
    }
    return ZYM2_SUCCESS;
}

}  // namespace

extern "C" StatusCode Zym2LoginHSMCommon(uint32_t handle, uint32_t user_type, const char *name,
                                         uint32_t name_len, const uint8_t *password,
                                         uint32_t password_len, const uint8_t *second_factor,
                                         uint8_t trailing, void *target, uint32_t *request_id,
                                         uint16_t *nonce_len, uint8_t *nonce) {
    if (!name || !password) {
        std::printf("Invalid username or password");
        return ZYM2_ERR_INVALID_INPUT;
    }
    StatusCode rc = check_name(name, name_len, kNameChars, 0);
    if (rc != ZYM2_SUCCESS) {
        std::printf("Invalid input of username or password length");
        return rc;
    }
    if (nonce_len && *nonce_len > ZYM2_MAX_NONCE) {
        std::printf("Invalid login nonce length");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // check_name was given 32 as the limit, but the text field at bytes 28 to 59 is also 32 wide,
    // so a 32-character name would fill it to the end. Stopping at 31 keeps one byte behind the
    // name, ahead of the password length at byte 60.
    if (name_len >= kNameChars) return ZYM2_ERR_INVALID_STRING;
    // The password area is fixed: what does not fit would wrap the padding.
    uint32_t factor_len = second_factor ? ZYM2_SECOND_FACTOR_LEN : 0;
    // Subtracting the factor from the area, rather than adding it to password_len, avoids an
    // overflow for lengths near 4 GiB. Without a factor the longest password is 484 bytes, which
    // leaves no padding.
    if (password_len > kPasswordArea - factor_len) {
        std::printf("Invalid input of username or password length");
        return ZYM2_ERR_INVALID_INPUT;
    }

    // Either the user type or a factor pointer marks the login as two-factor. The flag byte then
    // gains bit 0x40, so 0x10 becomes 0x50.
    bool two_factor = user_type == ZYM2_USER_CU_2FA || second_factor;
    uint8_t body[kUserBody], reply[ZYM2_LOGIN_REPLY_LEN] = {};
    uint8_t padding[kPasswordArea] = {};
    Body b(body);
    b.u8(8, two_factor ? 0x50 : 0x10).u8(11, 0x10).handle(handle);
    // The two-factor user type is not sent as such: the body carries a plain ZYM2_USER_CU, and the
    // flag byte tells the difference.
    b.u32(20, user_type == ZYM2_USER_CU_2FA ? ZYM2_USER_CU : user_type);
    b.u32(24, name_len).text(28, name, name_len, kNameChars).u32(60, password_len);
    // Password, factor and padding add up to 484 bytes, so the trailing byte sits at a fixed
    // distance behind the body. A 10-byte password without a factor gets 474 bytes of padding, and
    // the input is 64 + 484 + 1 = 549 bytes.
    rc = Request(kOpLogin, handle)
             .in(b)
             .in_opt(password, password_len)
             .in_opt(second_factor, factor_len)
             .in_opt(padding, kPasswordArea - password_len - factor_len)
             .in(&trailing, 1)
             .out(reply, sizeof reply)
             .target(target)
             .request_id(request_id)
             .resend_while_busy()
             .send();
    // With a target the reply is not read here, so the caller's nonce and length stay as they were
    // even on success.
    if (rc != ZYM2_SUCCESS || target || !nonce || !nonce_len) return rc;
    return copy_returned_nonce(reply, nonce, nonce_len, "Failed to copy response login nonce");
}

extern "C" StatusCode ZymLoginHSM(LoginArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    return Zym2LoginHSMCommon(a->handle, a->user_type, a->name, a->name_len, a->password,
                              a->password_len, a->second_factor, a->trailing, a->target,
                              a->request_id, &a->nonce_len, a->nonce);
}

extern "C" StatusCode Zym2LoginHSM(uint32_t handle, uint32_t user_type, const char *name,
                                   uint32_t name_len, const uint8_t *password,
                                   uint32_t password_len) {
    return Zym2LoginHSMCommon(handle, user_type, name, name_len, password, password_len, nullptr, 0,
                              nullptr, nullptr, nullptr, nullptr);
}

extern "C" StatusCode Zym2LoginHSM2(uint32_t handle, uint32_t user_type, const char *name,
                                    uint32_t name_len, const uint8_t *password,
                                    uint32_t password_len, const uint8_t *second_factor) {
    return Zym2LoginHSMCommon(handle, user_type, name, name_len, password, password_len,
                              second_factor, 0, nullptr, nullptr, nullptr, nullptr);
}

extern "C" StatusCode Zym2LoginHSMNew(uint32_t handle, uint32_t user_type, const char *name,
                                      uint32_t name_len, const uint8_t *password,
                                      uint32_t password_len, const uint8_t *second_factor) {
    return Zym2LoginHSM2(handle, user_type, name, name_len, password, password_len, second_factor);
}

extern "C" StatusCode Zym2LoginHSM3(uint32_t handle, uint32_t user_type, const char *name,
                                    uint32_t name_len, const uint8_t *password,
                                    uint32_t password_len, const uint8_t *second_factor) {
    // Unlike the other variants with a fixed trailing byte, this one sends 1 behind the password
    // area.
    return Zym2LoginHSMCommon(handle, user_type, name, name_len, password, password_len,
                              second_factor, 1, nullptr, nullptr, nullptr, nullptr);
}

extern "C" StatusCode Zym2LoginHSM4(uint32_t handle, uint32_t user_type, const char *name,
                                    uint32_t name_len, const uint8_t *password,
                                    uint32_t password_len, uint32_t *request_id) {
    return Zym2LoginHSMCommon(handle, user_type, name, name_len, password, password_len, nullptr, 0,
                              nullptr, request_id, nullptr, nullptr);
}

extern "C" StatusCode Zym2LogoutHSM(uint32_t handle, uint32_t user_type) {
    // The type is only checked, not sent; Zym2LogoutHSM2 makes the same request without the check.
    if (user_type != ZYM2_USER_CU && user_type != ZYM2_USER_CO) return ZYM2_ERR_INVALID_INPUT;
    return logout_common(handle, nullptr, nullptr);
}

extern "C" StatusCode Zym2LogoutHSM2(uint32_t handle) {
    return logout_common(handle, nullptr, nullptr);
}

extern "C" StatusCode Zym2LogoutHSM3(uint32_t handle, uint32_t *request_id) {
    return logout_common(handle, nullptr, request_id);
}

extern "C" StatusCode Zym2LogoutHSMNew(uint32_t handle, void *target) {
    return logout_common(handle, target, nullptr);
}

extern "C" StatusCode ZymAuthorizeUser(AuthorizeUserArgs *a) {
    if (!a || !a->password || !a->name) {
        std::printf("NULL input passed");
        return ZYM2_ERR_INVALID_INPUT;
    }
    // A failed name check comes back as ZYM2_ERR_INVALID_INPUT here, whereas login returns the
    // check's own code.
    if (check_name(a->name, a->name_len, kAuthorizeNameChars, 0) != ZYM2_SUCCESS) {
        std::printf("Invalid input of username or password length");
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (StatusCode rc = check_required_nonce(*a)) return rc;
    // The nonce is copied into the fixed body from byte 96 on, so its length has to be bounded
    // before the body is built.
    if (a->nonce && a->nonce_len > ZYM2_MAX_NONCE) {
        std::printf("Failed to copy login nonce");
        return ZYM2_ERR_INVALID_MEMCPY;
    }
    bool with_signature = a->signature && a->signature_len;
    bool with_user_data = a->user_data && a->user_data_len;
    uint8_t body[kAuthorizeBody], reply[ZYM2_LOGIN_REPLY_LEN] = {};
    Body b(body);
    // A second factor takes precedence: with alternate set as well, the byte is 0x40, not 0x60. Of
    // option only bit 0 counts, so 3 gives 0x02 and 2 gives 0.
    b.u8(8, a->second_factor ? 0x40 : a->alternate ? 0x20 : 0).u8(11, a->option & 1 ? 0x02 : 0);
    b.handle(a->handle).u64(24, a->context).u64(32, a->key_handle).u32(40, a->password_len);
    b.u32(44, a->name_len).text(48, a->name, a->name_len, kAuthorizeNameChars + 1);
    if (with_signature) b.u32(80, a->signature_len);
    if (with_user_data) b.u32(84, a->user_data_len);
    if (a->nonce) b.u16(88, a->nonce_len).bytes(96, a->nonce, a->nonce_len);
    StatusCode rc = Request(kOpAuthorizeUser, a->handle)
                        .in(b)
                        .in_opt(a->password, a->password_len)
                        .in_opt(a->signature, a->signature_len)
                        .in_opt(a->user_data, a->user_data_len)
                        .out(reply, sizeof reply)
                        .context(a->context)
                        .key(a->key_handle)
                        .limit_input()
                        .target(a->target)
                        .request_id(a->request_id)
                        .send();
    // From here nonce_len means the room for the answer, though it was the length of the nonce
    // sent. A longer one in the reply is refused, at a point where the HSM has already accepted
    // the request.
    if (rc != ZYM2_SUCCESS || a->target || !a->nonce || a->nonce_len == 0) return rc;
    return copy_returned_nonce(reply, a->nonce, &a->nonce_len, "Failed to copy login nonce");
}
