// The smart-card link's opening message, shared by the SDK's handshake, the
// daemon's link and the test stand-in: the 10-byte DfHello {u32 word 1;
// u32 status; byte major; byte minor} (little-endian words) and its check
// against a version. The version a program announces is one build setting
// (df_build_version). Pure functions; any thread.
#ifndef ZYM3_DF_HELLO_H
#define ZYM3_DF_HELLO_H

#include <cstdint>

enum : uint32_t { DF_HELLO_SIZE = 10 };

struct DfHello {
    uint32_t hello_word;   /* 1 */
    uint32_t hello_status; /* 0; anything else refuses the link */
    uint8_t major;
    uint8_t minor;
};

struct DfVersion {
    uint8_t major;
    uint8_t minor;
};

/* The version this build announces and accepts (build setting). */
DfVersion df_build_version();

/* The hello a host of version v sends: {1, 0, major, minor}. */
DfHello df_hello_of(DfVersion v);
void df_hello_encode(const DfHello &h, uint8_t *out /* DF_HELLO_SIZE */);
DfHello df_hello_decode(const uint8_t *in /* DF_HELLO_SIZE */);

enum class DfHelloVerdict {
    Ok,
    BadWord,        /* first word not 1 (only when the word is required) */
    Refused,        /* non-zero status */
    VersionMismatch /* not the own version */
};

/* Checks a peer's hello: the word (when require_word), then the status,
 * then the version, which must equal own (lowest and highest accepted). */
DfHelloVerdict df_hello_check_version(const DfHello &h, bool require_word, DfVersion own);

#endif
