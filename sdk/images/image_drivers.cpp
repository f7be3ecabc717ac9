// The update drivers: open the image and its companion files, send begin,
// the image in pieces and end, and close every file they opened on every
// path (each file is held by an object that closes it). Firmware and
// bootloader differ by one row of settings. Stateless; any thread.
#include <cstdio>

#include "image_common.h"
#include "request_frame.h"
#include "zym2_images.h"

using namespace zym2;

namespace {

// Answer to the end message that the firmware driver turns into success; the bootloader driver
// returns it as a failure.
constexpr StatusCode kRebootNeeded = 250;

// Sole owner of a read-only binary file, closed when the object goes out of scope, so the early
// returns below need no cleanup. Copying is deleted because two owners would close the same FILE
// twice.
class InputFile {
  public:
    // A null path gives an object that is simply not open. run_image_update relies on this to
    // declare the optional signature file unconditionally.
    explicit InputFile(const char *path) : f_(path ? std::fopen(path, "rb") : nullptr) {}
    ~InputFile() {
        if (f_) std::fclose(f_);
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    bool is_open() const { return f_ != nullptr; }
    // Up to `cap` bytes; the count read, or -1 on a read error.
    long read(uint8_t *buf, uint32_t cap) {
        // `f_` must not be null here, so callers test is_open or the path before reading.
        size_t n = std::fread(buf, 1, cap, f_);
        // A short count means either end of file or an error, and only ferror tells them apart.
        return n < cap && std::ferror(f_) ? -1 : static_cast<long>(n);
    }

  private:
    FILE *f_;
};

// A companion file must hold exactly `expected` bytes of at most `cap`.
bool read_exactly(InputFile &f, uint8_t *buf, uint32_t cap, uint32_t expected, uint32_t *got) {
    // A single read of up to `cap` bytes. An `expected` above `cap` can never match and is
    // refused; a file of 300 bytes where 256 are expected fails too when `cap` allows the larger
    // count.
    long n = f.read(buf, cap);
    // The sign is tested before the cast, which would turn -1 into a large length. On failure
    // `*got` keeps its old value.
    if (n < 0 || static_cast<uint32_t>(n) != expected) return false;
    *got = static_cast<uint32_t>(n);
    return true;
}

// Sends the image in pieces of up to `piece` bytes with `send_piece`; an
// empty image sends none. 0, a read error 0x4000022a, or the failing
// piece's code.
template <typename SendPiece>
StatusCode send_image(InputFile &image, uint8_t *buf, uint32_t piece, SendPiece send_piece) {
    // A piece shorter than `piece` marks the end. With pieces of 1000, a 2500-byte image goes out
    // as 1000, 1000 and 500; a 2000-byte image needs a third read that returns 0 and sends
    // nothing.
    for (;;) {
        long n = image.read(buf, piece);
        if (n < 0) return ZYM2_ERR_READ_FILE;
        if (n > 0) {
            // Stops at the first refused piece; the rest of the file is not read.
            if (StatusCode rc = send_piece(buf, static_cast<uint32_t>(n))) return rc;
        }
        if (static_cast<uint32_t>(n) < piece) return ZYM2_SUCCESS;
    }
}

// Where the firmware and bootloader drivers differ.
struct ImageDriver {
    // Both begin functions share this signature; the chunk and end messages are the same for both
    // drivers and so are not in the row.
    StatusCode (*begin)(uint32_t handle, uint32_t begin_value, uint32_t flags);
    void (*begin_failed)();
    bool caller_flag;        // the caller's flag sets bit 0
    bool name_open_failure;  // each failed open prints its path
    bool announce;           // the start is announced
    bool end_250_succeeds;   // "reboot needed" counts as success
};

const ImageDriver kFirmware = {
    .begin = Zym2FirmwareUpdateBeginCommon,
    .begin_failed = [] { std::printf("Zym2FirmwareUpdateBegin failed"); },
    .caller_flag = true,
    .name_open_failure = false,
    .announce = false,
    .end_250_succeeds = true,
};

const ImageDriver kBootloader = {
    .begin = Zym2BootloaderUpdateBeginCommon,
    .begin_failed =
        [] {
            // Name and number are literals in the printed text, so they do not follow changes to
            // this file.
            std::printf("%s(): %d: Zym2BootloaderUpdateBegin failed\n",
                        "Zym2BootloaderUpdateCommon", 10930);
        },
    .caller_flag = false,
    .name_open_failure = true,
    .announce = true,
    .end_250_succeeds = false,
};

// `path` is printed with %s and must not be null. The callers ensure that: image and auth paths
// are checked first, and the signature is tested only when a path was given.
bool opened(const ImageDriver &d, const InputFile &f, const char *path) {
    if (!f.is_open() && d.name_open_failure) std::printf("opening %s failed \n", path);
    return f.is_open();
}

// Opens all files before begin, so a missing one is found before the device gets any message. The
// contents of the auth and signature files are read only after the whole image has been sent, so a
// wrong length there ends the update between the last piece and the end message.
StatusCode run_image_update(const ImageDriver &d, uint32_t handle, const char *image_path,
                            uint32_t begin_value, const char *auth_path, uint32_t auth_len,
                            uint32_t flag, const char *signature_path, uint32_t signature_len) {
    if (!image_path || !auth_path) return ZYM2_ERR_INVALID_INPUT;
    InputFile image(image_path);
    if (!opened(d, image, image_path)) return ZYM2_ERR_OPEN_FILE;
    InputFile auth(auth_path);
    if (!opened(d, auth, auth_path)) return ZYM2_ERR_OPEN_FILE;
    // Any nonzero caller flag becomes the one defined bit; its other bits are dropped. For the
    // bootloader row the result is 0.
    uint32_t flags = d.caller_flag && flag ? ZYM2_UPDATE_FLAG_CALLER : 0;
    InputFile signature(signature_path);
    if (signature_path) {
        // The presence of a path, not the signature length, marks the update as signed. The same
        // flag word then goes to begin, every piece and end.
        flags |= ZYM2_UPDATE_FLAG_SIGNED;
        if (!opened(d, signature, signature_path)) return ZYM2_ERR_OPEN_FILE;
    }

    if (d.announce)
        std::printf("\n\tStarting update process.  This may take several minutes.  Please wait.");
    StatusCode rc = d.begin(handle, begin_value, flags);
    if (rc != ZYM2_SUCCESS) {
        d.begin_failed();
        return rc;
    }
    uint8_t piece[ZYM2_IMAGE_CHUNK];
    // The lambda reports a refused piece itself; a read error comes back from send_image without a
    // message here.
    rc = send_image(image, piece, ZYM2_IMAGE_CHUNK, [&](const uint8_t *p, uint32_t n) {
        StatusCode r = Zym2FirmwareUpdateChunk2(handle, p, n, flags);
        if (r != ZYM2_SUCCESS) std::printf("Zym2FirmwareUpdateChunk failed");
        return r;
    });
    if (rc != ZYM2_SUCCESS) return rc;

    uint8_t auth_data[ZYM2_IMAGE_AUTH_MAX], sig_data[ZYM2_IMAGE_AUTH_MAX];
    // `got_sig` stays 0 for an unsigned update, matching the null signature passed to the end
    // message.
    uint32_t got_auth = 0, got_sig = 0;
    if (!read_exactly(auth, auth_data, sizeof auth_data, auth_len, &got_auth)) {
        std::printf("auth file read error");
        return ZYM2_ERR_READ_FILE;
    }
    // The path test has to come first: without a path the file is not open and must not be read.
    if (signature_path &&
        !read_exactly(signature, sig_data, sizeof sig_data, signature_len, &got_sig)) {
        std::printf("sign file read error");
        return ZYM2_ERR_READ_FILE;
    }
    rc = Zym2FirmwareUpdateEnd2(handle, auth_data, got_auth, flags,
                                signature_path ? sig_data : nullptr, got_sig);
    // Firmware callers get 0 for both 0 and 250, so they cannot tell from the status that a reboot
    // is needed.
    if (rc == ZYM2_SUCCESS || (rc == kRebootNeeded && d.end_250_succeeds)) return ZYM2_SUCCESS;
    std::printf("Zym2FirmwareUpdateEnd failed");
    return rc;
}

}  // namespace

extern "C" StatusCode Zym2FirmwareUpdateCommon(uint32_t handle, const char *image_path,
                                               uint32_t begin_value, const char *auth_path,
                                               uint32_t auth_len, uint32_t flag,
                                               const char *signature_path, uint32_t signature_len) {
    return run_image_update(kFirmware, handle, image_path, begin_value, auth_path, auth_len, flag,
                            signature_path, signature_len);
}

extern "C" StatusCode Zym2FirmwareUpdate(uint32_t handle, const char *image_path,
                                         uint32_t begin_value, const char *auth_path,
                                         uint32_t auth_len) {
    // Flag 0 and no signature path: neither flag bit is set.
    return Zym2FirmwareUpdateCommon(handle, image_path, begin_value, auth_path, auth_len, 0,
                                    nullptr, 0);
}

extern "C" StatusCode Zym2FirmwareUpdate2(uint32_t handle, const char *image_path,
                                          uint32_t begin_value, const char *auth_path,
                                          uint32_t auth_len, uint32_t flag) {
    return Zym2FirmwareUpdateCommon(handle, image_path, begin_value, auth_path, auth_len, flag,
                                    nullptr, 0);
}

extern "C" StatusCode Zym2FirmwareUpdateNew(uint32_t handle, const char *image_path,
                                            uint32_t begin_value, const char *auth_path,
                                            uint32_t auth_len, uint32_t flag) {
    // Same behaviour as Zym2FirmwareUpdate2 under another name.
    return Zym2FirmwareUpdate2(handle, image_path, begin_value, auth_path, auth_len, flag);
}

extern "C" StatusCode Zym2FirmwareUpdate3(uint32_t handle, const char *image_path,
                                          uint32_t begin_value, const char *auth_path,
                                          uint32_t auth_len, uint32_t flag,
                                          const char *signature_path, uint32_t signature_len) {
    return Zym2FirmwareUpdateCommon(handle, image_path, begin_value, auth_path, auth_len, flag,
                                    signature_path, signature_len);
}

extern "C" StatusCode Zym2BootloaderUpdateCommon(uint32_t handle, const char *image_path,
                                                 uint32_t begin_value, const char *auth_path,
                                                 uint32_t auth_len, const char *signature_path,
                                                 uint32_t signature_len) {
    // The bootloader calls take no caller flag, so 0 is passed; the settings row would ignore it
    // anyway.
    return run_image_update(kBootloader, handle, image_path, begin_value, auth_path, auth_len, 0,
                            signature_path, signature_len);
}

extern "C" StatusCode Zym2BootloaderUpdate(uint32_t handle, const char *image_path,
                                           uint32_t begin_value, const char *auth_path,
                                           uint32_t auth_len) {
    return Zym2BootloaderUpdateCommon(handle, image_path, begin_value, auth_path, auth_len, nullptr,
                                      0);
}

extern "C" StatusCode Zym2BootloaderUpdate2(uint32_t handle, const char *image_path,
                                            uint32_t begin_value, const char *auth_path,
                                            uint32_t auth_len, const char *signature_path,
                                            uint32_t signature_len) {
    return Zym2BootloaderUpdateCommon(handle, image_path, begin_value, auth_path, auth_len,
                                      signature_path, signature_len);
}

// Unlike the firmware and bootloader drivers, this reads the signature before begin, so a missing
// or wrongly sized signature file means nothing is sent. It prints no messages; the status is the
// only report.
extern "C" StatusCode Zym2SmAppUpdateCommon(const SmAppUpdateArgs *a) {
    if (!a || !a->image_path || !a->signature_path) return ZYM2_ERR_INVALID_INPUT;
    InputFile image(a->image_path);
    if (!image.is_open()) return ZYM2_ERR_OPEN_FILE;
    InputFile signature(a->signature_path);
    if (!signature.is_open()) return ZYM2_ERR_OPEN_FILE;
    uint8_t sig[ZYM2_SM_APP_SIGNATURE_MAX];
    uint32_t sig_len = 0;
    if (!read_exactly(signature, sig, sizeof sig, a->signature_len, &sig_len))
        return ZYM2_ERR_READ_FILE;

    // The announced size is the caller's `image_size`, while the pieces below follow the file up
    // to its end.
    if (StatusCode rc = Zym2SmAppUpdateBegin(a->handle, a->image_size)) return rc;
    uint8_t piece[ZYM2_SM_APP_CHUNK];
    StatusCode rc = send_image(image, piece, ZYM2_SM_APP_CHUNK, [&](const uint8_t *p, uint32_t n) {
        return Zym2SmAppUpdateChunk(a->handle, p, n);
    });
    // After a read error or a refused piece the end message is not sent.
    if (rc != ZYM2_SUCCESS) return rc;
    return Zym2SmAppUpdateEnd(a->handle, sig, sig_len, static_cast<uint8_t>(a->update_disable));
}

extern "C" StatusCode Zym2SmAppUpdate(SmAppUpdateArgs *args) {
    return Zym2SmAppUpdateCommon(args);
}
