/* The smart-card (dual-factor) link's two messages, shared by the daemon,
 * the management utility and the test stand-in: the 10-byte DfHello each
 * side sends once (its layout lives in the SDK core), and the fixed
 * 8213-byte ScardFrame of every command and answer (little-endian; unused
 * bytes zero). Pure functions; any thread. */
#ifndef AW_SCARD_CODEC_H
#define AW_SCARD_CODEC_H

#include <cstddef>
#include <cstdint>

#include "df_hello.h"

enum : uint32_t {
    SCARD_FRAME_SIZE = 8213,
    SCARD_DATA_OFFSET = 13,  /* data area of every command */
    SCARD_ARG_OFFSET = 8209, /* u32 argument of put certificate */
    SCARD_SIGNATURE_SIZE = 256,
    SCARD_DIGEST_SIZE = 32,
};

/* The hello this program sends: {1, 0} and the build's version (2.4). The
 * layout and the check are the SDK core's (df_hello.h). */
DfHello df_hello_own();
/* Checks a peer's hello against the build's version: the word (when
 * require_word), then the status, then the version. */
DfHelloVerdict df_hello_check(const DfHello &h, bool require_word);

/* Command codes of a request frame. */
enum class ScardCommand : uint32_t {
    Sign = 2,
    PutCert = 10,
    GetCert = 11,
    PutRandom = 12,
    GetRandom = 13,
    PutKek = 14,
    GetKek = 15,
    PutKbk = 16,
    GetKbk = 17,
    End = 100,
};

/* Data areas; each has its u32 length word right behind it. */
enum class ScardArea : uint32_t { Sign = 256, Data = 4096, Cert = 8192 };

/* The area a command's data lives in (Sign for commands without data). */
ScardArea scard_area_of(uint32_t command);

struct ScardFrame {
    uint8_t bytes[SCARD_FRAME_SIZE];
};

void scard_frame_clear(ScardFrame *f);
uint32_t scard_frame_code(const ScardFrame &f);
void scard_frame_set_code(ScardFrame *f, uint32_t code);
uint64_t scard_frame_context(const ScardFrame &f);
void scard_frame_set_context(ScardFrame *f, uint64_t context);
uint8_t scard_frame_index(const ScardFrame &f);
void scard_frame_set_index(ScardFrame *f, uint8_t index);
uint32_t scard_frame_arg(const ScardFrame &f); /* u32 at 8209 */
void scard_frame_set_arg(ScardFrame *f, uint32_t arg);

/* Data and its length word; false (frame unchanged) when len exceeds the
 * area. */
bool scard_frame_put_data(ScardFrame *f, ScardArea area, const uint8_t *data, uint32_t len);
/* The data of an answer; false when the length word exceeds the area. */
bool scard_frame_get_data(const ScardFrame &f, ScardArea area, const uint8_t **data, uint32_t *len);

/* A sign request: code 2, the operation's context and server index, the
 * 32-byte digest and its length. */
void scard_build_sign_request(ScardFrame *f, uint64_t context, uint8_t index,
                              const uint8_t *digest /* SCARD_DIGEST_SIZE */);

#endif
