// User administration requests that carry the user command body: create
// (3), change password, rename the primary crypto officer and register an
// M-of-N key (9), delete (161). Every check runs before anything is sent.
// Stateless, any thread.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "user_inputs.h"
#include "zym2_user_attrs.h"
#include "zym2_users.h"

using namespace zym2;

namespace {

// Creates, changes and deletes users through one common path. The public functions are mostly thin
// variants that fill in defaults and end in a common function per operation, which checks the
// arguments, gathers the optional inputs in a UserExtras and calls send_user_command. That helper
// builds the body, combines the flags and sends the inputs in a fixed order. Password change,
// rename and key registration share one opcode, so only the flag word tells them apart. No state
// is kept between calls.
constexpr uint16_t kOpCreateUser = 3;
constexpr uint16_t kOpUserChange = 9;
constexpr uint16_t kOpDeleteUser = 161;
// A password change uses this flag without a public-key block and the next one with it, not both
// together.
constexpr uint32_t kChangePassword = 0x20;
constexpr uint32_t kChangeWithKey = 0x40000000;
// The same bit announces an attribute template in byte 11, so a rename must not carry a template:
// the flag word could not show the difference.
constexpr uint32_t kRenamePco = 0x01;
constexpr uint32_t kRegisterKey = 0x10;
constexpr uint32_t kUserReplyLen = 16;

// An empty name passes, since the loop has nothing to refuse; length limits are left to the
// caller.
bool valid_user_chars(const char *name, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        // isalnum is undefined for negative values, which a plain char above 0x7F can be, so the
        // cast must stay.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '_') return false;
    }
    return true;
}

// Name checks of create: NULLs and 32 characters or more, then the length
// against the text.
StatusCode check_create(const char *name, uint32_t name_len, const uint8_t *password,
                        const char *partition, uint32_t partition_len) {
    // The null tests come first because strnlen below reads the name. The password's length is not
    // checked here, unlike in a password change.
    if (!name || name_len >= kUserNameChars || !password) return ZYM2_ERR_INVALID_INPUT;
    // Reads at most 32 bytes. As name_len is at most 31 by now, a match also proves that the
    // terminator lies inside the field's 32 bytes.
    if (strnlen(name, kUserNameChars) != name_len) return ZYM2_ERR_INVALID_INPUT;
    StatusCode rc = check_partition_name(partition, partition_len);
    if (rc != ZYM2_SUCCESS) return rc;
    // Create alone limits the characters to letters, digits and underscore; change, rename and
    // delete do not apply this test, and it has its own status code.
    if (!valid_user_chars(name, name_len)) {
        std::printf("\n\nUser name validation failed for CREATE_USER\n");
        return kInvalidParams;
    }
    return ZYM2_SUCCESS;
}

// One user command: the body, the second input, the optional inputs.
StatusCode send_user_command(uint16_t opcode, uint32_t flags, uint32_t handle, uint32_t user_type,
                             const char *name, uint32_t name_len, const uint8_t *second,
                             uint32_t second_len, const UserExtras &extras, void *target,
                             uint32_t *request_id) {
    // The inputs, body and reply are locals of this function and the send happens before it
    // returns, so the buffers given to the Request are still alive when it is sent.
    UserInputs inputs(extras);
    uint8_t body[kUserBody], reply[kUserReplyLen] = {};
    Body b(body);
    // The operation's flags and the bits for the optional inputs are merged here: a create with a
    // public-key block, a template and a partition gives 0x40000000 | 0x01 | 0x40 = 0x40000041.
    // Callers pass only their own flags and never set the input bits themselves.
    user_body(b, flags | inputs.byte11(), handle, user_type, name, name_len, second_len);
    Request r(opcode, handle);
    // The order of inputs is fixed: body, second input, then the optional ones. The body's last
    // field holds second_len, so both must come from the same argument; rename and delete pass
    // null and 0.
    r.in(b).in_opt(second, second_len);
    inputs.append_to(r);
    return r.out(reply, sizeof reply).target(target).request_id(request_id).limit_input().send();
}

}  // namespace

// The full form of create, to which the other create functions lead. It takes the template and its
// attribute count as given; only Zym2CreateUserWithArgs validates a template first, so a direct
// caller must do that and supply the matching count.
extern "C" StatusCode Zym2CreateUserCommon(uint32_t handle, uint32_t user_type, const char *name,
                                           uint32_t name_len, const uint8_t *password,
                                           uint32_t password_len, const uint8_t *pubkey_block,
                                           const uint8_t *signature_block,
                                           const uint8_t *attr_template, uint32_t template_len,
                                           uint32_t attr_count, const char *partition,
                                           uint32_t partition_len, void *target) {
    // Nothing is built or sent until the name, password pointer and partition have passed.
    StatusCode rc = check_create(name, name_len, password, partition, partition_len);
    if (rc != ZYM2_SUCCESS) return rc;
    UserExtras e;
    e.pubkey = pubkey_block;
    e.signature = signature_block;
    e.attr_template = attr_template;
    e.template_len = template_len;
    e.attr_count = attr_count;
    e.partition = partition;
    e.partition_len = partition_len;
    // The flag follows the public-key block alone: a signature block without one is still sent but
    // leaves the flag word at 0.
    return send_user_command(kOpCreateUser, pubkey_block ? 0x40000000 : 0, handle, user_type, name,
                             name_len, password, password_len, e, target, nullptr);
}

extern "C" StatusCode Zym2CreateUser(uint32_t handle, uint32_t user_type, const char *name,
                                     uint32_t name_len, const uint8_t *password,
                                     uint32_t password_len) {
    // With no optional inputs the flag word is 0 and the request is just the body and the
    // password.
    return Zym2CreateUserCommon(handle, user_type, name, name_len, password, password_len, nullptr,
                                nullptr, nullptr, 0, 0, nullptr, 0, nullptr);
}

extern "C" StatusCode Zym2CreateUser2(uint32_t handle, uint32_t user_type, const char *name,
                                      uint32_t name_len, const uint8_t *password,
                                      uint32_t password_len, const uint8_t *pubkey_block,
                                      const uint8_t *signature_block) {
    return Zym2CreateUserCommon(handle, user_type, name, name_len, password, password_len,
                                pubkey_block, signature_block, nullptr, 0, 0, nullptr, 0, nullptr);
}

extern "C" StatusCode Zym2CreateUserNew(uint32_t handle, uint32_t user_type, const char *name,
                                        uint32_t name_len, const uint8_t *password,
                                        uint32_t password_len, const uint8_t *pubkey_block,
                                        const uint8_t *signature_block) {
    // Sends exactly what Zym2CreateUser2 sends; a change there changes this function as well.
    return Zym2CreateUser2(handle, user_type, name, name_len, password, password_len, pubkey_block,
                           signature_block);
}

extern "C" StatusCode Zym2CreateUserNew2(uint32_t handle, uint32_t user_type, const char *name,
                                         uint32_t name_len, const uint8_t *password,
                                         uint32_t password_len, const uint8_t *pubkey_block,
                                         const uint8_t *signature_block, void *target) {
    // Adds only the target to the previous form; a template or partition needs
    // Zym2CreateUserCommon or the argument struct.
    return Zym2CreateUserCommon(handle, user_type, name, name_len, password, password_len,
                                pubkey_block, signature_block, nullptr, 0, 0, nullptr, 0, target);
}

extern "C" StatusCode Zym2CreateCOPIN(uint32_t handle, const char *name, uint32_t name_len,
                                      const uint8_t *password, uint32_t password_len) {
    // Fixes the user type; the checks are those of the common create.
    return Zym2CreateUser(handle, ZYM2_USER_TYPE_CO, name, name_len, password, password_len);
}

extern "C" StatusCode Zym2CreateCUPIN(uint32_t handle, const char *name, uint32_t name_len,
                                      const uint8_t *password, uint32_t password_len) {
    return Zym2CreateUser(handle, ZYM2_USER_TYPE_CU, name, name_len, password, password_len);
}

extern "C" StatusCode Zym2CreateUserWithArgs(CreateUserArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    // Stays 0 when there is no template, and is otherwise set by the validation.
    uint32_t count = 0;
    if (a->attr_template) {
        // Runs before the name and password checks, so when both the template and the name are bad
        // the caller sees the template's error.
        StatusCode rc = validate_user_attr_template(a->attr_template, a->template_len, &count);
        if (rc != ZYM2_SUCCESS) {
            std::printf("\n\tInvalid input template file");
            return rc;
        }
    }
    return Zym2CreateUserCommon(a->handle, a->user_type, a->name, a->name_len, a->password,
                                a->password_len, a->pubkey_block, a->signature_block,
                                a->attr_template, a->template_len, count, a->partition,
                                a->partition_len, a->target);
}

// The partition's length comes before its text here, the reverse of the create and delete
// functions; keep that in mind when forwarding arguments.
extern "C" StatusCode Zym2ChangeUserPswdCommon(
    uint32_t handle, uint32_t user_type, const char *name, uint32_t name_len,
    const uint8_t *password, uint32_t password_len, const uint8_t *pubkey_block,
    const uint8_t *signature_block, uint32_t partition_len, const char *partition, void *target) {
    // An empty password is refused here, whereas create lets a zero length through.
    if (password_len == 0 || !name || !password) return ZYM2_ERR_INVALID_INPUT;
    StatusCode rc = check_name(name, name_len, kUserNameChars, kUserNameChars);
    // Runs only if the name passed, so the first failure is the one returned.
    if (rc == ZYM2_SUCCESS) rc = check_partition_name(partition, partition_len);
    if (rc != ZYM2_SUCCESS) return rc;
    UserExtras e;
    e.pubkey = pubkey_block;
    e.signature = signature_block;
    e.partition = partition;
    e.partition_len = partition_len;
    // The second input is the new password. Without a public-key block but with a partition the
    // flag word is 0x20 | 0x40 = 0x60; with both it is 0x40000040.
    return send_user_command(kOpUserChange, pubkey_block ? kChangeWithKey : kChangePassword, handle,
                             user_type, name, name_len, password, password_len, e, target, nullptr);
}

extern "C" StatusCode Zym2ChangeUserPswd(uint32_t handle, uint32_t user_type, const char *name,
                                         uint32_t name_len, const uint8_t *password,
                                         uint32_t password_len, const uint8_t *pubkey_block,
                                         const uint8_t *signature_block) {
    return Zym2ChangeUserPswdCommon(handle, user_type, name, name_len, password, password_len,
                                    pubkey_block, signature_block, 0, nullptr, nullptr);
}

extern "C" StatusCode Zym2ChangeUserPswd2(uint32_t handle, uint32_t user_type, const char *name,
                                          uint32_t name_len, const uint8_t *password,
                                          uint32_t password_len, const uint8_t *pubkey_block,
                                          const uint8_t *signature_block, void *target) {
    // Differs from Zym2ChangeUserPswd only in passing on the target; both leave the partition out.
    return Zym2ChangeUserPswdCommon(handle, user_type, name, name_len, password, password_len,
                                    pubkey_block, signature_block, 0, nullptr, target);
}

extern "C" StatusCode ZymChangeUserPswd(ChangePasswordArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    // Only the struct pointer is tested here; its fields meet the same checks as the separate
    // arguments, and the partition is passed length first.
    return Zym2ChangeUserPswdCommon(a->handle, a->user_type, a->name, a->name_len, a->password,
                                    a->password_len, a->pubkey_block, a->signature_block,
                                    a->partition_len, a->partition, a->target);
}

extern "C" StatusCode ZymRenamePCO(RenamePcoArgs *a) {
    if (!a || !a->name || a->name_len >= kUserNameChars) return ZYM2_ERR_INVALID_INPUT;
    // The length must equal the text's, which lets an empty name through with a length of 0.
    if (strnlen(a->name, kUserNameChars) != a->name_len) return ZYM2_ERR_INVALID_INPUT;
    // Sends the new name in the ordinary name field, with user type 0, no second input and no
    // optional inputs, so the flag word is exactly 0x01.
    return send_user_command(kOpUserChange, kRenamePco, a->handle, 0, a->name, a->name_len, nullptr,
                             0, UserExtras{}, nullptr, nullptr);
}

extern "C" StatusCode Zym2RegisterMofNKeyCommon(uint32_t handle, uint32_t user_type,
                                                const char *name, uint32_t name_len,
                                                const uint8_t *key, uint32_t key_len,
                                                const uint8_t *pubkey_block,
                                                const uint8_t *signature_block, void *target,
                                                uint32_t *request_id) {
    // Accepts name lengths 1 to 31 and a key that is not empty; the null test must precede strnlen
    // below.
    if (!key || key_len == 0 || !name || name_len == 0 || name_len >= kUserNameChars)
        return ZYM2_ERR_INVALID_INPUT;
    if (strnlen(name, kUserNameChars) != name_len) return ZYM2_ERR_INVALID_INPUT;
    UserExtras e;
    e.pubkey = pubkey_block;
    e.signature = signature_block;
    // The key travels as the second input, where a password change puts the password, and 0x10
    // tells the two apart. The flag stays the same with or without a public-key block, unlike in a
    // password change. This is also the only operation here that passes a request id on.
    return send_user_command(kOpUserChange, kRegisterKey, handle, user_type, name, name_len, key,
                             key_len, e, target, request_id);
}

extern "C" StatusCode Zym2RegisterMofNKey(uint32_t handle, uint32_t user_type, const char *name,
                                          uint32_t name_len, const uint8_t *key, uint32_t key_len,
                                          const uint8_t *pubkey_block,
                                          const uint8_t *signature_block) {
    // Without a target or request id; the second form below exposes both.
    return Zym2RegisterMofNKeyCommon(handle, user_type, name, name_len, key, key_len, pubkey_block,
                                     signature_block, nullptr, nullptr);
}

extern "C" StatusCode Zym2RegisterMofNKey2(uint32_t handle, uint32_t user_type, const char *name,
                                           uint32_t name_len, const uint8_t *key, uint32_t key_len,
                                           const uint8_t *pubkey_block,
                                           const uint8_t *signature_block, void *target,
                                           uint32_t *request_id) {
    return Zym2RegisterMofNKeyCommon(handle, user_type, name, name_len, key, key_len, pubkey_block,
                                     signature_block, target, request_id);
}

extern "C" StatusCode Zym2DeleteUserCommon(uint32_t handle, uint32_t user_type, const char *name,
                                           uint8_t name_len, const char *partition,
                                           uint32_t partition_len) {
    if (!name) return ZYM2_ERR_INVALID_INPUT;
    // Counting stops at 32, so a name of 32 characters or more given with a length of 32 passes
    // this test and is refused by the one after the partition-free checks with
    // ZYM2_ERR_INVALID_STRING. A length that does not match, such as 5 for a 6-character name,
    // gets ZYM2_ERR_INVALID_INPUT and the message.
    if (strnlen(name, kUserNameChars) != name_len) {
        std::printf("\n Invalid username len [%d] and Max len [%d]", name_len, kUserNameChars);
        return ZYM2_ERR_INVALID_INPUT;
    }
    if (name_len >= kUserNameChars) return ZYM2_ERR_INVALID_STRING;
    StatusCode rc = check_partition_name(partition, partition_len);
    if (rc != ZYM2_SUCCESS) return rc;
    UserExtras e;
    e.partition = partition;
    e.partition_len = partition_len;
    // Delete has no second input, so the body's last length is 0; the flag word is 0, or 0x40 when
    // a partition is given.
    return send_user_command(kOpDeleteUser, 0, handle, user_type, name, name_len, nullptr, 0, e,
                             nullptr, nullptr);
}

extern "C" StatusCode Zym2DeleteUser(uint32_t handle, uint32_t user_type, const char *name,
                                     uint8_t name_len) {
    return Zym2DeleteUserCommon(handle, user_type, name, name_len, nullptr, 0);
}

extern "C" StatusCode Zym2DeleteUserWithArgs(DeleteUserArgs *a) {
    if (!a) return ZYM2_ERR_INVALID_INPUT;
    // The name is checked for null by the common function, so only the struct itself needs a test
    // here.
    return Zym2DeleteUserCommon(a->handle, a->user_type, a->name, a->name_len, a->partition,
                                a->partition_len);
}
