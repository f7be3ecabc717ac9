// The always-auth slots (see always_auth.h). Comparisons take a slot's read
// lock; a match that needs clearing takes the write lock and clears the
// slot when it still matches, so a slot changed in between is not touched
// by mistake.
#include "always_auth.h"

#include <cstring>

#include "daemon_globals.h"
#include "ha_hooks.h"
#include "log.h"
#include "server_ctx.h"
#include "zym2_helpers.h"

// Indexed by node id, so a node holds one authorization at a time, whichever application or key it
// belongs to.
AlwaysAuthSlot globle_alw_list[ALWAYS_AUTH_SLOTS];

namespace {

constexpr uint64_t kSessionKeyBit = 0x20000;
constexpr uint32_t kUseKeyService = 5;
constexpr uint32_t kStatusAuthRequired = 536;
constexpr uint32_t kStatusKeyNotFound = 168;

// The caller holds the write lock, or runs before other threads exist as init_always_auth does.
// The lock member itself is left alone.
void clear_nolock(AlwaysAuthSlot &s) {
    s.key_handle = 0;
    s.ctx_handle = 0;
    s.app_index = -1;
    s.busy = 0;
}

// Clears every slot `match` selects (checked again under the write lock).
template <typename Match>
void clear_matching(Match match) {
    for (AlwaysAuthSlot &s : globle_alw_list) {
        pthread_rwlock_rdlock(&s.lock);
        const bool hit = match(s);
        // A pthread read lock cannot be upgraded: asking for the write lock while holding it would
        // deadlock, so it is dropped first and the match repeated.
        pthread_rwlock_unlock(&s.lock);
        if (!hit) continue;
        pthread_rwlock_wrlock(&s.lock);
        if (match(s)) clear_nolock(s);
        pthread_rwlock_unlock(&s.lock);
    }
}

// The request-data check of the intake with `extra` bytes of input data:
// the offset of the first input, or -1.
long first_input_offset(const uint8_t *data, uint32_t size, uint32_t extra) {
    if (!data || size <= HSM_REQ_PART_SIZE - 1) return -1;
    const uint32_t n_in = data[1], n_out = data[2];
    if (n_in >= 33 || n_out >= 33) return -1;
    // One descriptor per input and output follows the fixed part, then comes the first input: 2
    // inputs and 1 output give HSM_REQ_PART_SIZE + 3 * BUF_DESC_SIZE. At most 32 of each are
    // accepted, so the sum stays small.
    const uint32_t off = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (n_in + n_out);
    if (size < off + extra) return -1;
    return off;
}

uint16_t host16_at(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

void init_always_auth(void) {
    for (AlwaysAuthSlot &s : globle_alw_list) {
        pthread_rwlock_init(&s.lock, &write_prefer_attr);
        clear_nolock(s);
    }
}

void destroy_always_auth(void) {
    for (AlwaysAuthSlot &s : globle_alw_list) pthread_rwlock_destroy(&s.lock);
}

void clear_always_auth_slot(uint32_t node) {
    if (node >= ALWAYS_AUTH_SLOTS) return;
    AlwaysAuthSlot &s = globle_alw_list[node];
    pthread_rwlock_wrlock(&s.lock);
    clear_nolock(s);
    pthread_rwlock_unlock(&s.lock);
}

void cleanup_server_always_auth_data(uint32_t node) {
    clear_always_auth_slot(node);
}

void cleanup_app_always_auth_data(uint16_t app_index) {
    if (app_index >= 1024) return;
    // A free slot holds -1, which no index below 1024 equals, so slots without an owner are passed
    // over.
    clear_matching([app_index](const AlwaysAuthSlot &s) { return s.app_index == app_index; });
}

void cleanup_always_auth_data_by_key(uint64_t key) {
    if (key == 0) return;
    // With the bit masked on both sides, 0x20005 and 0x5 select the same slots.
    const uint64_t k = key & ~kSessionKeyBit;
    clear_matching([k](const AlwaysAuthSlot &s) {
        return s.key_handle != 0 && (s.key_handle & ~kSessionKeyBit) == k;
    });
}

void cleanup_always_auth_data_by_ctx(uint64_t ctx) {
    if (ctx == 0) return;
    clear_matching([ctx](const AlwaysAuthSlot &s) { return s.ctx_handle == ctx; });
}

int get_always_auth_node_of_app(uint16_t app_index, int32_t *node, uint64_t key) {
    // A slot without a key (free, or an authorization being acquired) holds
    // nothing that could steer a request.
    if (key == 0) return 0;
    int result = 0;
    for (int i = 0; i < ALWAYS_AUTH_SLOTS; ++i) {
        AlwaysAuthSlot &s = globle_alw_list[i];
        pthread_rwlock_rdlock(&s.lock);
        const bool held = s.key_handle == key;
        const bool mine = held && s.app_index == static_cast<int16_t>(app_index);
        pthread_rwlock_unlock(&s.lock);
        if (mine) {
            *node = i;
            return 1;
        }
        // Noted but not returned yet, because a later slot may hold the same key for this
        // application, and that answer, 1, takes precedence.
        if (held) result = 2;
    }
    return result;
}

bool verify_opcode_for_sign_decrypt(const DaemonMsgHeader *hdr, const uint8_t *message) {
    if (hdr->msg_type == 'V') {
        if (hdr->opcode == 49) return true;
        // These two opcodes count only when the 32-bit word at byte 32 of the first input is zero;
        // a first input with fewer than 48 bytes behind its offset gives false.
        if (hdr->opcode != 30 && hdr->opcode != 227) return false;
        const long off = first_input_offset(message, hdr->in_len, 48);
        if (off < 0) return false;
        uint32_t word;
        std::memcpy(&word, message + off + 32, sizeof word);
        return word == 0;
    }
    if (hdr->msg_type == 'W') {
        if (!message || hdr->in_len < 8) return false;
        // For W requests the two 16-bit values at bytes 4 and 6 decide together with the opcode,
        // hence the minimum of 8 bytes.
        return is_sign_decrypt_opcode(hdr->opcode, host16_at(message + 4), host16_at(message + 6));
    }
    return false;
}

void validate_n_clean_global_always_auth_data(ServerCtx *server, const DaemonMsgHeader *answer,
                                              uint64_t key) {
    const uint32_t st = answer->status;
    // Any other status leaves the authorization in place for a further request.
    if ((st != 0 && st != kStatusAuthRequired && st != kStatusKeyNotFound) || key == 0 || !server)
        return;
    pthread_mutex_lock(&server->mutex);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    if (node >= ALWAYS_AUTH_SLOTS) return;
    AlwaysAuthSlot &s = globle_alw_list[node];
    pthread_rwlock_wrlock(&s.lock);
    const bool match = s.key_handle == key;
    if (match) clear_nolock(s);
    pthread_rwlock_unlock(&s.lock);
    // Runs after the slot lock is released, and only for the answer that cleared the slot; a
    // second answer for the same key deletes nothing unless the slot was filled again.
    if (match) del_token_cmd_appr_token(0, nullptr, 0, node, key, kUseKeyService);
}
