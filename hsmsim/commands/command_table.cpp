// Lookup over every command table of the simulated HSM. The list below is
// the one place a new table joins.
#include "command_table.h"

#include "byte_order.h"

namespace hsmsim {

namespace {

CommandSpan (*const kTables[])() = {
    &handshake_commands,  &info_commands,        &session_commands,         &login_commands,
    &context_commands,    &keygen_commands,      &key_attr_commands,        &key_object_commands,
    &key_find_commands,   &key_use_commands,     &key_transfer_commands,    &resource_commands,
    &user_commands,       &token_commands,       &co_unlock_commands,       &wrap_commands,
    &crypto_commands,     &hash_mac_commands,    &decrypt_encrypt_commands, &crypto_rsa_commands,
    &crypto_ecc_commands, &crypto_sign_commands, &crypto_aead_commands,     &crypto_tls_commands,
    &admin_commands,      &partition_commands,   &audit_commands,           &dump_commands,
    &image_commands,      &cert_commands,        &clone_commands,           &derive_commands,
    &kek_commands,        &sm_commands,          &backup_commands,          &restore_commands,
    &kbk_commands,        &notice_commands,
};

// Crypto-engine opcode words carry the sender's DMA mode in bit 7, which
// the HSM ignores: the rows hold the words without it.
constexpr uint16_t kDmaBit = 0x80;
constexpr uint16_t kMajorMask = 0x7F;

const CommandRow *find_in_tables(uint8_t msg_type, uint16_t opcode, Via via, uint32_t req_class) {
    for (auto table : kTables) {
        CommandSpan span = table();
        for (size_t i = 0; i < span.count; ++i) {
            const CommandRow &r = span.rows[i];
            if (r.msg_type == msg_type && r.req_class == req_class &&
                (static_cast<uint8_t>(r.via) & static_cast<uint8_t>(via)) &&
                (r.opcode == kAnyOpcode ||
                 r.opcode == (r.flags & kMajorCode ? opcode & kMajorMask : opcode)))
                return &r;
        }
    }
    return nullptr;
}

}  // namespace

uint16_t row_opcode(uint8_t msg_type, uint16_t opcode) {
    bool engine = msg_type == MSG_CLASS_CRYPTO || msg_type == MSG_CLASS_CTX_KEY;
    return engine ? static_cast<uint16_t>(opcode & ~kDmaBit) : opcode;
}

// Rows of one request class hold their opcodes as sent (audit's 208 has
// bit 7 set) or, for the engine's own, without the DMA bit; rows of any
// class without it.
const CommandRow *find_command(uint8_t msg_type, uint16_t opcode, Via via, uint16_t req_class) {
    if (const CommandRow *row = find_in_tables(msg_type, opcode, via, req_class)) return row;
    uint16_t bare = row_opcode(msg_type, opcode);
    if (bare != opcode)
        if (const CommandRow *row = find_in_tables(msg_type, bare, via, req_class)) return row;
    if (const CommandRow *row = find_in_tables(msg_type, bare, via, kAnyClass)) return row;
    return bare == opcode ? nullptr : find_in_tables(msg_type, opcode, via, kAnyClass);
}

bool acts_logged_in(CommandCtx &ctx, Session &s) {
    return ctx.state.login_of(s) || (ctx.cfg.registration_logged_in && s.reg);
}

void fail(Answer &a, size_t len, uint32_t status) {
    a.status = status;
    a.data.assign(len < 4 ? 4 : len, 0);
    put_be32(a.data.data(), status);
}

}  // namespace hsmsim
