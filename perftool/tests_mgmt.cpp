// FIPS random (16), key generation (32), key import (33), partition,
// session and M-value information (34-36) and login (37).
#include "tests_mgmt.h"

#include <cstring>

#include "perf_settings.h"
#include "perf_util.h"
#include "rsa_test_keys.h"
#include "test_common.h"
#include "zym2_info.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"
#include "zym2_sessions.h"
#include "zym2_users.h"
#include "zym2_wrap.h"
#include "zym3.h"

namespace perftool {

// Runs the management tests, whose run functions make their device calls directly and ignore the
// batch and request-id arguments. Key generation and import put each created handle on a circular
// list shared by the workers, and delete_listed_keys later removes those keys from the device. The
// login test instead logs the session out at init, logs in and out on each run, and logs in again
// at finalize. The sentinel below points to itself when the list is empty.
KeyHandleNode keyhandle_list{&keyhandle_list, &keyhandle_list, 0};
// Guards the links of every node, the sentinel included. Code that walks or changes the list must
// hold it.
std::mutex keyhandle_lock;

// The symmetric keys of the import test, by size (table sym_key).
const uint8_t kSymKey128[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kSymKey192[24] = {0x8e, 0x73, 0xb0, 0xf7, 0xda, 0x0e, 0x64, 0x52,
                                0xc8, 0x10, 0xf3, 0x2b, 0x80, 0x90, 0x79, 0xe5,
                                0x62, 0xf8, 0xea, 0xd2, 0x52, 0x2c, 0x6b, 0x7b};
const uint8_t kSymKey256[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// Takes bits, while the arrays are counted in bytes: 192 gives the 24-byte key, which agrees with
// the key_size / 8 passed at import. The null for other sizes is what key_import_run uses to
// reject them.
const uint8_t *sym_key(uint32_t bits) {
    return bits == 128 ? kSymKey128 : bits == 192 ? kSymKey192 : bits == 256 ? kSymKey256 : nullptr;
}

namespace {

constexpr StatusCode kPartialSuccess = 0x30000081;
constexpr StatusCode kAlreadyLoggedIn = 159;
constexpr int32_t kExponent = 65537;
constexpr uint32_t kMechAesKwp = 4241;
constexpr uint64_t kKek = 4;
constexpr uint32_t kCryptoUser = 1;

// Partial success counts as made, so that the handle is still listed and the key is deleted at the
// end.
bool made(StatusCode rc) {
    return rc == 0 || rc == kPartialSuccess;
}

// The size must stay equal to the byte count that fips_random_run requests.
int random_init(TestThreadCtx *t) {
    return make_outputs(t, {1024});
}

StatusCode fips_random_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    uint8_t *o = output(t, 0);
    if (!o) return no_output();
    StatusCode rc = Zym2GenerateFipsRandom(t->session, o, 1024);
    return finish(rc, 0, "Zym2GenerateFipsRandom() = %s  %08x\n ", true);
}

void mgmt_outputs_finalize(TestThreadCtx *t) {
    free_outputs(t);
}

// Key type 0 makes an RSA pair, 31 and 21 make a symmetric key, and other types are refused before
// reaching the device. A key whose handle cannot be listed is reported as -1, because the clean-up
// would not find it.
StatusCode key_generation_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    if (t->key_type == 0) {
        uint64_t pub = 0, priv = 0;
        // The 15 and 16 are the label lengths without the terminating null and must change along
        // with the texts.
        StatusCode rc = Zym2GenerateKeyPair6(
            t->session, 0, t->modulus_size, kExponent, 0, 0, nullptr, 0, nullptr, nullptr, 0,
            nullptr, 0, 1, 1, "Zym2 Public key", 15, "Zym2 Private Key", 16, t->token, 1, nullptr,
            0, nullptr, 0, &pub, &priv, nullptr, nullptr, nullptr, nullptr);
        // The status is tested first, so handles from a failed call are not put on the list.
        if (made(rc) && (!append_key_handle(priv) || !append_key_handle(pub))) return -1;
        return rc;
    }
    if (t->key_type != 31 && t->key_type != 21) return static_cast<StatusCode>(-1);
    uint64_t handle = 0;
    // key_size is in bits and the call takes bytes, so 256 becomes 32. The 9 is the length of the
    // label.
    StatusCode rc = Zym2GenerateSymmetricKey5(t->session, static_cast<uint32_t>(t->key_type),
                                              t->key_size / 8, nullptr, 0, nullptr, 0, 0, 0,
                                              nullptr, 0, "Key Label", 9, t->token, 1, nullptr,
                                              &handle, nullptr, nullptr, nullptr, nullptr);
    if (!made(rc)) {
        say("Can not generate symmetric key with error 0x%02x : %s \n", rc, Zym2ResultAsString(rc));
        return rc;
    }
    return append_key_handle(handle) ? 0 : static_cast<StatusCode>(-1);
}

// Imports a built-in pair in two steps, the public key from its modulus and then the private key
// from its DER form. Both come from the table entry whose size equals modulus_size; without one
// the result is -1 and nothing is created.
StatusCode rsa_import(TestThreadCtx *t) {
    const uint32_t bytes = t->modulus_size / 8;
    const RsaTestKey *k = nullptr;
    // The pointer refers to the table entry itself, since the loop variable is a reference; a copy
    // would be gone after the loop.
    for (const RsaTestKey &candidate : kRsaTestKeys)
        if (candidate.bits == t->modulus_size) k = &candidate;
    if (!k) return static_cast<StatusCode>(-1);
    uint64_t pub = 0, priv = 0;
    StatusCode rc = Zym2CreatePublicKey4(t->session, 0, bytes, kExponent, 0, 0, nullptr, 0, nullptr,
                                         k->modulus, bytes, nullptr, 0, nullptr, 0, 1, "rsa", 3,
                                         t->token, 0, nullptr, 0, &pub, nullptr, nullptr, nullptr);
    if (!made(rc)) {
        say("\nZym2CreatePublicKey4 returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
        return rc;
    }
    // Listed before the private import starts, so that the public key is still deleted if that
    // second step fails.
    if (!append_key_handle(pub)) return static_cast<StatusCode>(-1);
    uint8_t iv[16] = {};
    // The length argument follows from the modulus: 2048 bits are 256 bytes, and 256 * 5 / 2 gives
    // 640. The multiplication comes first, so the integer division loses nothing for an even byte
    // count.
    rc = Zym2ImportKey(t->session, 0, 0, k->der, static_cast<uint32_t>(k->der_len),
                       static_cast<int32_t>(bytes * 5 / 2), kExponent, t->modulus_size, 0, nullptr,
                       0, nullptr, 0, nullptr, 0, "rsa", 3, iv, kMechAesKwp, t->token, kKek, &priv);
    if (!made(rc)) {
        say("\nZym2ImportKey returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
        return rc;
    }
    return append_key_handle(priv) ? 0 : static_cast<StatusCode>(-1);
}

StatusCode key_import_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    if (t->key_type == 0) return rsa_import(t);
    const uint8_t *key = sym_key(t->key_size);
    // Both the type and the size are checked before the call, so an unsupported pair costs no
    // device request. Sizes of 128, 192 and 256 pass 16, 24 and 32 bytes, the exact lengths of the
    // arrays.
    if ((t->key_type != 31 && t->key_type != 21) || !key) return static_cast<StatusCode>(-1);
    uint8_t iv[16] = {};
    uint64_t handle = 0;
    StatusCode rc = Zym2ImportKey7(t->session, static_cast<uint32_t>(t->key_type), 0, kMechAesKwp,
                                   iv, key, t->key_size / 8, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0,
                                   0, nullptr, 0, "Key Label", 9, t->token, nullptr, kKek, &handle,
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!made(rc)) {
        say("\nZym2ImportKey7 returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
        return rc;
    }
    return append_key_handle(handle) ? 0 : static_cast<StatusCode>(-1);
}

// Only the status matters to the test; the information is dropped on return. Success prints
// nothing here.
StatusCode partition_info_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    PartitionInfo info;
    StatusCode rc = Zym3GetPartitionInfo(t->session, &info, nullptr);
    if (rc)
        say("\n\t Get Partition Info failed with error: 0x%02x \n\n\t%s\n", rc,
            Zym2ResultAsString(rc));
    return rc;
}

StatusCode session_info_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    SessionInfo info;
    return finish(Zym2GetSessionInfo(t->session, &info), 0, "Zym2GetSessionInfo = %s  %08x\n ",
                  true);
}

StatusCode m_value_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    // A local is enough, as the value read is not used after the call.
    uint8_t value = 0;
    return finish(Zym2GetMValue(t->session, static_cast<uint8_t>(t->service_number), &value), 0,
                  "Zym2GetMvalue = %s  %08x\n ", true);
}

// Returns 159 without a message and leaves its meaning to the caller: login_run accepts it,
// login_finalize ignores the result. Name and password must be null-terminated, because their
// lengths come from strlen.
StatusCode log_in(uint32_t session) {
    const Settings &s = settings();
    StatusCode rc = Zym2LoginHSM2(session, kCryptoUser, s.pUserName,
                                  static_cast<uint32_t>(std::strlen(s.pUserName)),
                                  reinterpret_cast<const uint8_t *>(s.pUserPswd),
                                  static_cast<uint32_t>(std::strlen(s.pUserPswd)), nullptr);
    if (rc != 0 && rc != kAlreadyLoggedIn)
        say("Unable to login to HSM %d %s \n", static_cast<int>(rc), Zym2ResultAsString(rc));
    return rc;
}

int login_init(TestThreadCtx *t) {
    // Without this logout the first login of the run could meet a session that is already logged
    // in. The result is ignored, so a session that was not logged in does not stop the test.
    Zym2LogoutHSM2(t->session);
    return 0;
}

// Workers share the session: one finding it logged in by another (159)
// has logged in as well, and counts it, where a fatal 159 would end the
// whole run at the first such meeting.
StatusCode login_run(TestThreadCtx *t, uint32_t, uint32_t *) {
    StatusCode rc = log_in(t->session);
    if (rc != 0 && rc != kAlreadyLoggedIn) return rc;
    // Logs out again so that the next run has a real login to perform. The result is dropped,
    // since another worker may have logged the shared session out already.
    Zym2LogoutHSM2(t->session);
    return 0;
}

// The main session is logged in again after the run.
void login_finalize(TestThreadCtx *t) {
    // A failure is printed by log_in but cannot be returned from here.
    log_in(t->session);
}

}  // namespace

// Adds at the tail, just before the sentinel. The node is allocated before the lock is taken,
// which keeps the locked part down to a few pointer writes.
bool append_key_handle(uint64_t handle) {
    auto *node = new (std::nothrow) KeyHandleNode{nullptr, nullptr, handle};
    if (!node) return false;
    std::lock_guard<std::mutex> hold(keyhandle_lock);
    node->next = &keyhandle_list;
    node->previous = keyhandle_list.previous;
    // Must come before the next line, which overwrites the old tail. On an empty list the old tail
    // is the sentinel itself, so its next becomes the new node without a special case.
    keyhandle_list.previous->next = node;
    keyhandle_list.previous = node;
    return true;
}

// Goes from the oldest key to the newest on the main session, which must still be open. The delete
// status is not checked, and the node is freed either way.
void delete_listed_keys() {
    std::lock_guard<std::mutex> hold(keyhandle_lock);
    KeyHandleNode *n = keyhandle_list.next;
    while (n != &keyhandle_list) {
        // Read before the node is deleted, since n may not be touched afterwards.
        KeyHandleNode *next = n->next;
        Zym2DeleteKey(settings().main_session_handle, n->key_handle);
        delete n;
        n = next;
    }
    // The sentinel still points at freed nodes until this line. Linking it to itself makes the
    // list usable again and a second call harmless.
    keyhandle_list.next = keyhandle_list.previous = &keyhandle_list;
}

// The one set here with an output buffer, and so the one with an output check.
void get_test_func_mgmnt(uint32_t, TestOps *ops) {
    *ops = {random_init, fips_random_run, mgmt_outputs_finalize, test_output_verify};
}
// The null slots mean that this test has no state of its own to set up or release and no output to
// check. Its keys are cleaned up through the list instead.
void get_test_func_key_generation(uint32_t, TestOps *ops) {
    *ops = {nullptr, key_generation_run, nullptr, nullptr};
}
void get_test_func_key_import(uint32_t, TestOps *ops) {
    *ops = {nullptr, key_import_run, nullptr, nullptr};
}
void get_test_func_get_partition_info(uint32_t, TestOps *ops) {
    *ops = {nullptr, partition_info_run, nullptr, nullptr};
}
void get_test_func_get_session_info(uint32_t, TestOps *ops) {
    *ops = {nullptr, session_info_run, nullptr, nullptr};
}
void get_test_func_get_m_value(uint32_t, TestOps *ops) {
    *ops = {nullptr, m_value_run, nullptr, nullptr};
}
void get_test_func_login_to_hsm(uint32_t, TestOps *ops) {
    *ops = {login_init, login_run, login_finalize, nullptr};
}

}  // namespace perftool
