// Information records from the model. Fields the model has no value for
// carry fixed figures of a small HSM (memory, device ids, temperature).
#include "admin_replies.h"

#include <openssl/evp.h>

#include <cstring>

#include "byte_order.h"

namespace hsmsim {

namespace {

constexpr size_t kInfoAt = 20;  // HsmInfo in the 148 answer
// These offsets count from the start of the HsmInfo block, not of the answer: kBuildAt 256 is
// answer byte 276. The last field, 65 bytes at 647, ends at 712, which with kInfoAt's 20 makes the
// full 732.
constexpr size_t kLabelAt = 0, kModelAt = 50, kSerialAt = 82, kFlagsAt = 116, kMemoryAt = 144,
                 kFipsAt = 168, kDeviceAt = 196, kFirmwareMajorAt = 214, kTemperatureAt = 252,
                 kBuildAt = 256, kBootloaderAt = 580, kPaymentAt = 646, kSmVersionAt = 647;
constexpr uint16_t kMaxUsers = 1024;

// Copies at most room - 1 bytes and writes no terminator, so the field must already be zeroed and
// room must be at least 1.
void put_text(uint8_t *at, const std::string &text, size_t room) {
    std::memcpy(at, text.data(), std::min(text.size(), room - 1));
}

// The first three bytes of AES-256-ECB over a zero block under the key.
void masking_key_kcv(const std::vector<uint8_t> &key, uint8_t out[3]) {
    // A key of any other length leaves out untouched, so the record keeps the bytes the caller put
    // there.
    if (key.size() != 32) return;
    uint8_t zero[16] = {}, block[32] = {};
    int n = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // One full block with padding off comes out of EVP_EncryptUpdate whole, so no final call is
    // needed.
    if (c && EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, block, &n, zero, 16) == 1)
        std::memcpy(out, block, 3);
    EVP_CIPHER_CTX_free(c);
}

// Offsets count from at, and those at or past len are dropped. Call it after the fields are
// written, or they would overwrite the overlay.
void lay_overlay(const AdminState &ad, uint32_t record, uint8_t *at, size_t len) {
    auto it = ad.info_overlay.find(record);
    if (it == ad.info_overlay.end()) return;
    for (const auto &[offset, byte] : it->second)
        if (offset < len) at[offset] = byte;
}

}  // namespace

// Zeroisation wins over both the state held in the model and the configured one.
int32_t hsm_fips_state(const CommandCtx &ctx) {
    if (ctx.state.admin.zeroised) return -1;
    return ctx.state.admin.fips_state ? *ctx.state.admin.fips_state : ctx.cfg.fips_state;
}

uint8_t backup_completeness(const NodeConfig &cfg, const std::string &partition) {
    for (const std::string &name : cfg.backup_completeness)
        if (name == partition) return 1;
    return 0;
}

// The result refers into p or the configuration and is not a copy, so it must not outlive either.
const std::vector<uint8_t> &masking_key_of(const CommandCtx &ctx, const Partition &p) {
    return p.settings.masking_key.empty() ? ctx.cfg.keys.masking_key : p.settings.masking_key;
}

const std::string &hsm_label_text(const CommandCtx &ctx) {
    return ctx.state.admin.label ? *ctx.state.admin.label : ctx.cfg.hsm_label;
}

const std::string &firmware_text(const CommandCtx &ctx) {
    return ctx.state.admin.firmware ? *ctx.state.admin.firmware : ctx.cfg.firmware;
}

Bytes hsm_info_reply(const CommandCtx &ctx, size_t len) {
    const AdminState &ad = ctx.state.admin;
    Bytes a(kHsmInfoReplyLen, 0);
    uint8_t *info = a.data() + kInfoAt;
    put_text(info + kLabelAt, hsm_label_text(ctx), 50);
    put_text(info + kModelAt, "hsmsim", 32);
    put_text(info + kSerialAt, ctx.cfg.hsm_serial, 34);
    put_be32(info + kFlagsAt, 0);
    const uint32_t memory[4] = {64u << 20, 60u << 20, 32u << 20, 30u << 20};
    for (int i = 0; i < 4; ++i) put_be32(info + kMemoryAt + 4 * i, memory[i]);
    // The zeroised state, -1, goes out as 0xFFFFFFFF.
    put_be32(info + kFipsAt, static_cast<uint32_t>(hsm_fips_state(ctx)));
    const uint32_t device[4] = {0x2021, 0x0b40, 0x177d, 0x0001};
    for (int i = 0; i < 4; ++i) put_be32(info + kDeviceAt + 4 * i, device[i]);
    info[kFirmwareMajorAt] = ctx.cfg.version[0];
    info[kFirmwareMajorAt + 1] = ctx.cfg.version[1];
    put_be32(info + kTemperatureAt, 41);
    const std::string &firmware = firmware_text(ctx);
    put_text(info + kBuildAt, firmware, 16);  // at most 15 characters
    // The firmware text goes in twice. The 16-byte build field covers answer bytes 276 to 291, and
    // this copy starts right behind it at 292, with 20 + 580 - 292 = 308 bytes of room before the
    // bootloader field.
    put_text(a.data() + kFirmwareTextAt, firmware, kInfoAt + kBootloaderAt - kFirmwareTextAt);
    put_text(info + kBootloaderAt, ad.bootloader ? *ad.bootloader : "1.4.2", 66);
    info[kPaymentAt] = ctx.cfg.awpay_mode;
    put_text(info + kSmVersionAt, ad.sm_version ? *ad.sm_version : "1.0.0", 65);
    lay_overlay(ad, kHsmInfoOverlay, info, a.size() - kInfoAt);
    // The answer is built at full length first, so every offset above stays in bounds whatever len
    // is. A len of 420 drops the bootloader text at byte 600 and all after it; a longer len pads
    // with zeros.
    a.resize(len, 0);
    return a;
}

// The caller provides kPartitionRecordLen zeroed bytes: gaps between fields and the ends of texts
// are not written here.
void put_partition_record(CommandCtx &ctx, const Partition &p, uint8_t *at) {
    const AdminState &ad = ctx.state.admin;
    const PartitionSettings &s = p.settings;
    put_text(at, p.name, 16);
    at[16] = 1;
    put_be32(at + 20, ad.max_password);
    put_be32(at + 24, ad.min_password);
    put_be32(at + 28, static_cast<uint32_t>(ctx.state.opened_sessions(nullptr, p.name).size()));
    put_be32(at + 36, s.policy);
    put_be16(at + 40, kMaxUsers);
    // User slots still free: 3 users give 1021. The clamp keeps more than 1024 users from wrapping
    // the 16-bit value, giving 0 instead.
    put_be16(at + 42,
             static_cast<uint16_t>(kMaxUsers - std::min<size_t>(p.users.size(), kMaxUsers)));
    at[46] = 1;
    at[47] = 1;
    int32_t fips = hsm_fips_state(ctx);
    // Zeroised first, as 255 (the low byte of -1), then the partition's own state, then the
    // node's.
    at[48] = ad.zeroised ? 255 : s.fips ? *s.fips : static_cast<uint8_t>(fips);
    at[49] = s.approval;
    uint32_t token = 0, session = 0;
    for (const auto &[n, o] : p.objects) (o.token ? token : session) += 1;
    put_be32(at + 52, s.key_store_size);
    put_be32(at + 56, token);
    put_be32(at + 64, session);
    put_be32(at + 68, s.ssl_contexts);
    at[76] = s.accelerators;
    const Bytes &ic = ad.init_config;
    // Only an init_config of exactly 168 bytes is read; otherwise these five record bytes stay as
    // the caller left them.
    if (ic.size() == 168) {
        // Byte 31 feeds two fields, its low two bits here and bit 6 at 160: 0x43 gives 3 and 1.
        at[84] = ic[31] & 0x03;
        // Keeps the low byte of a big-endian word, here ic[63] and below ic[151].
        at[85] = static_cast<uint8_t>(get_be32(ic.data() + 60));
        at[86] = static_cast<uint8_t>(get_be32(ic.data() + 148));
        at[87] = ic[152];
        at[160] = (ic[31] >> 6) & 1;
    }
    at[95] = static_cast<uint8_t>(p.login_fail_limit);
    put_be32(at + 96, ad.node_id ? *ad.node_id : ctx.state.node_id());
    put_text(at + 100, ad.group_id, 32);
    at[162] = ctx.cfg.awpay_mode;
    masking_key_kcv(masking_key_of(ctx, p), at + 176);
    lay_overlay(ad, kPartitionInfoOverlay, at, kPartitionRecordLen);
}

std::string name_field(const Bytes &data, size_t at) {
    // A body too short for the whole field gives an empty name, the same as a field that starts
    // with a zero byte.
    if (data.size() < at + 16) return {};
    const char *p = reinterpret_cast<const char *>(data.data() + at);
    return std::string(p, strnlen(p, 15));
}

Session *body_session(CommandCtx &ctx, const Request &req, size_t at, Answer &a, size_t len) {
    // A body too short to hold the handle counts as naming handle 0, which is still looked up.
    uint32_t handle = req.data.size() >= at + 4 ? get_be32(req.data.data() + at) & kSessionMask : 0;
    Registration *reg = ctx.conn.reg.get();
    Session *s = reg ? ctx.state.find_session(handle, *reg) : nullptr;
    if (s) return s;
    ctx.violation =
        "opcode " + std::to_string(req.view.opcode) + " names session " + std::to_string(handle);
    fail(a, len, kHsmInvalidSession);
    return nullptr;
}

// The length must match exactly, so longer input fails too. On false the answer is already filled
// in and the handler should just return.
bool input_is(CommandCtx &ctx, const Request &req, size_t dlen, Answer &a, size_t len) {
    if (req.data.size() == dlen) return true;
    ctx.violation = "opcode " + std::to_string(req.view.opcode) + " with " +
                    std::to_string(req.data.size()) + " input bytes, " + std::to_string(dlen) +
                    " expected";
    fail(a, len, kHsmInvalidInput);
    return false;
}

// Unlike fail(), this leaves no reply word in the data; the status travels in the answer's status
// alone.
void refuse(CommandCtx &ctx, Answer &a, uint32_t status, const std::string &why) {
    ctx.violation = why;
    a.status = status;
    a.data.clear();
}

bool header_session_ok(CommandCtx &ctx, const Request &req, Answer &a) {
    Registration *reg = ctx.conn.reg.get();
    if (reg && ctx.state.find_session(req.view.session & kSessionMask, *reg)) return true;
    // The lookup uses the masked handle, but the violation quotes the header's value as it came.
    refuse(ctx, a, kHsmInvalidSession,
           "opcode " + std::to_string(req.view.opcode) + " names session " +
               std::to_string(req.view.session));
    return false;
}

// Without a registration this falls back to the configured partition.
Partition &own_partition(CommandCtx &ctx) {
    return ctx.state.partition(ctx.conn.reg ? ctx.conn.reg->partition : ctx.cfg.partition);
}

}  // namespace hsmsim
