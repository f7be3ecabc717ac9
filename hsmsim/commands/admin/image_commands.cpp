// Image updates: firmware, bootloader and Secure Machine images (begin 150,
// chunks 5, end 151 under one flag word), Secure Machine applications (289,
// 290, 291), their deletion (305, 294), the firmware-signing key (257) and
// the update control message (308). An image is accepted when its auth data
// is HMAC-SHA-256 of the bytes received under the cluster's firmware key;
// its first line is then the version the node reports (firmware, or the
// bootloader's or the Secure Machine's by the begin's flag word). Handlers
// run on the node's loop thread.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "admin_replies.h"
#include "byte_order.h"

namespace hsmsim {

namespace {

// Receives images in pieces over several requests, keeping what has arrived in the node's admin
// state in between. A begin arms a sequence, chunks append their payload, and an accepted end
// request moves the state out before judging the image, so whatever the verdict a new begin is
// needed. Firmware-style updates live in `update` and applications in `app_update`, so one of each
// can be in progress at once. Lengths named in a body are big-endian and must account for its
// exact size before any payload is used.
constexpr uint32_t kHsmInProgress = 184, kHsmBadImage = 0xBA, kHsmRebootNeeded = 250;
constexpr uint32_t kBootloaderBit = 2, kSmImageBit = 8;
constexpr size_t kUpdateBodyLen = 32, kAppBodyLen = 68, kAppReplyLen = 24, kKeyBodyLen = 28;
constexpr size_t kMaxImage = 16u << 20, kMaxVersion = 31, kHmacLen = 32;
constexpr uint32_t kRetrySeconds = 30;

// Refusing also drops the sequence, so the client has to start again from a begin. `why` may quote
// the sequence's own fields, since the string is complete before the reset wipes them.
void refuse_update(CommandCtx &ctx, Answer &a, uint32_t status, const std::string &why) {
    ctx.violation = why;
    ctx.state.admin.update = ImageUpdate{};
    fail(a, kReplyWordLen, status);
}

// Reads bytes 8 to 11 without a size check; callers check the body length first.
uint32_t flag_word(const Request &req) {
    return get_be32(req.data.data() + 8);
}

// A new sequence; an unfinished one is dropped (the drivers send no abort).
void update_begin(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, kUpdateBodyLen, a, kReplyWordLen) ||
        !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    ImageUpdate &u = ctx.state.admin.update;
    u = ImageUpdate{};
    u.running = true;
    // Kept for two later uses: same_sequence compares it with each request, and update_end picks
    // the version to replace by it.
    u.flags = flag_word(req);
    a.data.assign(kReplyWordLen, 0);
}

// Requests after the begin must carry its flag word with the bootloader bit cleared: a sequence
// begun with 10 continues with 8, and one begun with 2 continues with 0. Without a begin there is
// nothing to drop, so only the wrong flag word goes through refuse_update.
bool same_sequence(CommandCtx &ctx, const Request &req, Answer &a) {
    const ImageUpdate &u = ctx.state.admin.update;
    if (!u.running) {
        ctx.violation = "opcode " + std::to_string(req.view.opcode) + " without a begin";
        fail(a, kReplyWordLen, kHsmBadState);
        return false;
    }
    if (flag_word(req) != (u.flags & ~kBootloaderBit)) {
        refuse_update(ctx, a, kHsmInvalidInput,
                      "flag word " + std::to_string(flag_word(req)) + " in a sequence begun with " +
                          std::to_string(u.flags));
        return false;
    }
    return true;
}

void update_chunk(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    // The first test guards the read at 24. A payload length of 1000 there needs a body of exactly
    // 1032 bytes; any mismatch drops the sequence.
    if (d.size() < kUpdateBodyLen || d.size() != kUpdateBodyLen + get_be32(d.data() + 24))
        return refuse_update(ctx, a, kHsmInvalidInput,
                             "image chunk of " + std::to_string(d.size()) + " bytes");
    if (!body_session(ctx, req, 12, a, kReplyWordLen) || !same_sequence(ctx, req, a)) return;
    Bytes &image = ctx.state.admin.update.image;
    // Checked before the insert, so the buffer never outgrows the limit; an image of exactly 16
    // MiB still passes.
    if (image.size() + d.size() - kUpdateBodyLen > kMaxImage)
        return refuse_update(ctx, a, kHsmInvalidInput, "image above 16 MiB");
    image.insert(image.end(), d.begin() + kUpdateBodyLen, d.end());
    a.data.assign(kReplyWordLen, 0);
}

// The auth data must be HMAC-SHA-256 of the image, whose first line (1-31
// printable characters) is its version.
void update_end(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    // The sum is taken in 64 bits, so two large 32-bit lengths cannot wrap round to match a short
    // body.
    if (d.size() < kUpdateBodyLen ||
        d.size() != kUpdateBodyLen + uint64_t{get_be32(d.data() + 20)} + get_be32(d.data() + 24))
        return refuse_update(ctx, a, kHsmInvalidInput,
                             "update end of " + std::to_string(d.size()) + " bytes");
    if (!body_session(ctx, req, 12, a, kReplyWordLen) || !same_sequence(ctx, req, a)) return;
    // Taken out of the shared state before any verdict, so a failed image cannot be ended a second
    // time or extended with more chunks.
    ImageUpdate u = std::move(ctx.state.admin.update);
    ctx.state.admin.update = ImageUpdate{};
    uint32_t auth_len = get_be32(d.data() + 20);
    const std::vector<uint8_t> &key = ctx.cfg.keys.firmware_key;
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    // The order matters: an empty key refuses every image, and the auth length must be 32 before
    // 32 bytes are compared, which keeps the read inside the body. CRYPTO_memcmp takes the same
    // time wherever the bytes differ.
    bool ok = !key.empty() && auth_len == kHmacLen &&
              HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u.image.data(),
                   u.image.size(), mac, &mac_len) != nullptr &&
              mac_len == kHmacLen && CRYPTO_memcmp(mac, d.data() + kUpdateBodyLen, kHmacLen) == 0;
    if (!ok) return refuse_update(ctx, a, kHsmBadImage, "image whose auth data does not check");
    // The scan may run one past the limit to tell the cases apart: 31 characters and a newline
    // stop at 31 and pass, while 32 printable characters reach 32 and are refused. An image
    // starting "1.2\n" gives eol 3 and version "1.2"; a carriage return before the newline is
    // refused.
    size_t eol = 0;
    while (eol < u.image.size() && eol <= kMaxVersion && u.image[eol] >= 0x20 &&
           u.image[eol] < 0x7F)
        ++eol;
    if (eol == 0 || eol > kMaxVersion || eol >= u.image.size() || u.image[eol] != '\n')
        return refuse_update(ctx, a, kHsmBadImage, "image without a version line");
    std::string version(u.image.begin(), u.image.begin() + eol);
    // The bootloader bit is tested first, so flags 10 set the bootloader's version, 8 the Secure
    // Machine's, and neither bit the firmware's.
    AdminState &ad = ctx.state.admin;
    (u.flags & kBootloaderBit ? ad.bootloader
     : u.flags & kSmImageBit  ? ad.sm_version
                              : ad.firmware) = version;
    a.data.assign(kReplyWordLen, 0);
    // The image is already accepted and its version replaced here; this status only replaces the
    // zero in the reply word.
    if (ctx.cfg.update_needs_reboot) put_be32(a.data.data(), kHsmRebootNeeded);
}

// Secure Machine application: one update at a time (184 with the seconds
// to wait at 16); the image must be as long as the begin said.
void app_begin(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, kAppBodyLen, a, kAppReplyLen) ||
        !body_session(ctx, req, 12, a, kAppReplyLen))
        return;
    AppUpdate &u = ctx.state.admin.app_update;
    // Unlike update_begin, a second begin does not displace the first. The slot is freed by
    // app_end or by a chunk that overruns the declared size.
    if (u.running) {
        fail(a, kAppReplyLen, kHsmInProgress);
        // Must follow fail, which gives the reply the room this write at 16 relies on.
        put_be32(a.data.data() + 16, kRetrySeconds);
        return;
    }
    u = AppUpdate{};
    u.running = true;
    // This declared size bounds the chunks and is what app_end compares the total with.
    u.size = get_be32(req.data.data() + 24);
    a.data.assign(kAppReplyLen, 0);
}

bool app_running(CommandCtx &ctx, const Request &req, Answer &a) {
    if (ctx.state.admin.app_update.running) return true;
    ctx.violation = "opcode " + std::to_string(req.view.opcode) + " without a begin";
    fail(a, kAppReplyLen, kHsmBadState);
    return false;
}

// A chunk whose length does not add up is refused but leaves the update running, unlike
// update_chunk.
void app_chunk(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kAppBodyLen || d.size() != kAppBodyLen + get_be32(d.data() + 24))
        return fail(a, kAppReplyLen, kHsmInvalidInput);
    if (!body_session(ctx, req, 12, a, kAppReplyLen) || !app_running(ctx, req, a)) return;
    AppUpdate &u = ctx.state.admin.app_update;
    // With 100 bytes declared and 80 held, a 30-byte chunk would make 110: the whole update is
    // dropped, and further chunks get the bad-state answer until a new begin.
    if (u.image.size() + d.size() - kAppBodyLen > u.size) {
        u = AppUpdate{};
        return fail(a, kAppReplyLen, kHsmInvalidInput);
    }
    u.image.insert(u.image.end(), d.begin() + kAppBodyLen, d.end());
    a.data.assign(kAppReplyLen, 0);
}

// The length of the trailing data is at 28 here, not at 24 as in a chunk.
void app_end(CommandCtx &ctx, const Request &req, Answer &a) {
    const Bytes &d = req.data;
    if (d.size() < kAppBodyLen || d.size() != kAppBodyLen + get_be32(d.data() + 28))
        return fail(a, kAppReplyLen, kHsmInvalidInput);
    if (!body_session(ctx, req, 12, a, kAppReplyLen) || !app_running(ctx, req, a)) return;
    // Moved out before the size check, so the slot is free for the next app_begin whichever way it
    // goes.
    AppUpdate u = std::move(ctx.state.admin.app_update);
    ctx.state.admin.app_update = AppUpdate{};
    // app_chunk already refuses an overrun, so what this catches is an image that came up short.
    if (u.image.size() != u.size) return fail(a, kAppReplyLen, kHsmInvalidInput);
    a.data.assign(kAppReplyLen, 0);
}

// Only the reported version is cleared; an update sequence in progress stays as it is.
void sm_image_delete(CommandCtx &ctx, const Request &req, Answer &a) {
    if (!input_is(ctx, req, kUpdateBodyLen, a, kReplyWordLen) ||
        !body_session(ctx, req, 12, a, kReplyWordLen))
        return;
    ctx.state.admin.sm_version = std::string();
    a.data.assign(kReplyWordLen, 0);
}

// The reply carries no bytes whatever the checks find, so anything they put in the data is cleared
// at the end.
void sm_app_delete(CommandCtx &ctx, const Request &req, Answer &a) {
    if (input_is(ctx, req, kUpdateBodyLen, a, 0)) body_session(ctx, req, 12, a, 0);
    a.data.clear();
}

// {length at 20; signature length at 24; then both}, kept as they came.
void keep_signed(CommandCtx &ctx, const Request &req, Answer &a, size_t body, Bytes *out) {
    // `body` is the fixed header length and must be at least 28, since both lengths are read from
    // it.
    const Bytes &d = req.data;
    if (d.size() < body ||
        d.size() != body + uint64_t{get_be32(d.data() + 20)} + get_be32(d.data() + 24)) {
        ctx.violation = "opcode " + std::to_string(req.view.opcode) + " of " +
                        std::to_string(d.size()) + " bytes";
        return fail(a, kReplyWordLen, kHsmInvalidInput);
    }
    // Both parts are stored back to back without their lengths, replacing what was there; on a
    // refusal the old value stays.
    out->assign(d.begin() + body, d.end());
    a.data.assign(kReplyWordLen, 0);
}

// update_end does not consult the key stored here; it checks images under the configured firmware
// key.
void import_signing_key(CommandCtx &ctx, const Request &req, Answer &a) {
    keep_signed(ctx, req, a, kKeyBodyLen, &ctx.state.admin.fw_signing_key);
}

// A 100-byte message with a 64-byte signature arrives as 32 + 100 + 64 = 196 bytes.
void allow_update(CommandCtx &ctx, const Request &req, Answer &a) {
    keep_signed(ctx, req, a, kUpdateBodyLen, &ctx.state.admin.fw_update_control);
}

constexpr CommandRow kImageRows[] = {
    request_row(MSG_CLASS_MGMT, 150, &update_begin),
    request_row(MSG_CLASS_MGMT, 5, &update_chunk),
    request_row(MSG_CLASS_MGMT, 151, &update_end),
    request_row(MSG_CLASS_MGMT, 289, &app_begin),
    request_row(MSG_CLASS_MGMT, 290, &app_chunk),
    request_row(MSG_CLASS_MGMT, 291, &app_end),
    request_row(MSG_CLASS_MGMT, 305, &sm_image_delete),
    request_row(MSG_CLASS_MGMT, 294, &sm_app_delete),
    request_row(MSG_CLASS_MGMT, 257, &import_signing_key),
    request_row(MSG_CLASS_MGMT, 308, &allow_update),
};

}  // namespace

CommandSpan image_commands() {
    return {kImageRows, sizeof kImageRows / sizeof kImageRows[0]};
}

}  // namespace hsmsim
