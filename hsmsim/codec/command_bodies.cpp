// Parsers of the session, login and context request bodies. Every check
// reads only inside `data`; integers are big-endian.
#include "command_bodies.h"

#include <cstring>

#include "body_checks.h"
#include "byte_order.h"

namespace hsmsim {

namespace {

// Turns the raw input bytes of a session, login or context command into a filled record, or
// refuses them with a reason. A parser checks the length first, because the fixed offsets it reads
// next lie inside the data only after that, and then takes the fields and whatever variable part
// follows them. Fields are stored as they are read, so a record can be half filled when a parser
// returns false and its contents count only on true. No state is kept between calls.
constexpr size_t kHeaderLen = 16, kSessionBodyLen = 20, kOpenBodyLen = 36, kUserBodyLen = 64;
// A name of 31 characters and its NUL exactly fill the 32-byte fields that login and authorize
// user hand to text_field.
constexpr size_t kMaxNonce = 128, kMaxName = 31;

// Bytes 0-7 zero, the flag word at 8 as given, the session at 12.
bool header_ok(const uint8_t *d, uint32_t flags, std::string *why) {
    if (!all_zero(d, 8)) return refuse_body(why, "body bytes 0-7 not zero");
    if (get_be32(d + 8) != flags)
        return refuse_body(why, "flag bytes " + size_text(get_be32(d + 8)));
    return true;
}

// A text field of `field` bytes holding `len` characters and a NUL.
bool text_field(const uint8_t *p, size_t field, size_t len, std::string *out, std::string *why) {
    size_t n = strnlen(reinterpret_cast<const char *>(p), field);
    // n == field means that no NUL was found in the field. The length sent has to equal the count
    // up to the first NUL, so a NUL inside a name is refused: "ab", NUL, "c" sent with length 4
    // gives n = 2.
    if (n == field || n != len || len > kMaxName)
        return refuse_body(
            why, "name of " + size_text(n) + " characters, length field " + size_text(len));
    out->assign(reinterpret_cast<const char *>(p), n);
    return true;
}

// Nonce element {1; 1; length; bytes}; exactly `n` bytes.
bool nonce_element(const uint8_t *p, size_t n, Bytes *nonce, std::string *why) {
    if (n < 12) return refuse_body(why, "nonce element of " + size_text(n) + " bytes");
    uint32_t len = get_be32(p + 8);
    if (get_be32(p) != 1 || get_be32(p + 4) != 1)
        return refuse_body(why, "nonce element head wrong");
    // The limit on len is tested before 12 + len is formed, so the sum cannot wrap. The element
    // has to end where the body ends: a 20-byte nonce needs n = 32.
    if (len == 0 || len > kMaxNonce || n != 12 + len)
        return refuse_body(
            why, "nonce element announces " + size_text(len) + " bytes in " + size_text(n));
    nonce->assign(p + 12, p + 12 + len);
    return true;
}

}  // namespace

bool parse_open_session(const Bytes &data, OpenSessionBody *out, std::string *why) {
    // This is only the fixed part. The shortest body that passes is 49 bytes: 36 here, 12 of
    // element head and one nonce byte.
    if (data.size() < kOpenBodyLen)
        return refuse_body(why, "open-session body of " + size_text(data.size()));
    const uint8_t *d = data.data();
    // The first range covers bytes 0-15, so the word at 12, which names the session in other
    // bodies, has to be zero here as well.
    if (!all_zero(d, kHeaderLen) || !all_zero(d + 22, 6) || !all_zero(d + 33, 3))
        return refuse_body(why, "open-session reserved bytes not zero");
    out->mode = get_be32(d + 16);
    out->type = get_be16(d + 20);
    out->app = get_be32(d + 28);
    out->encrypt = d[32];
    return nonce_element(d + kOpenBodyLen, data.size() - kOpenBodyLen, &out->nonce, why);
}

bool parse_close_session(const Bytes &data, CloseSessionBody *out, std::string *why) {
    if (data.size() < kSessionBodyLen)
        return refuse_body(why, "close-session body of " + size_text(data.size()));
    const uint8_t *d = data.data();
    if (!all_zero(d, 8) || !all_zero(d + 16, 4))
        return refuse_body(why, "close-session reserved bytes");
    // The top two bits of the word are dropped, so 0xC0000005 and 5 give the same session.
    out->session = get_be32(d + 12) & 0x3FFFFFFFu;
    // A non-zero word at 8 is the nonce itself, and the body then ends at byte 20. A zero word
    // means that an element follows, so four zero bytes can never be an inline nonce, and a bare
    // 20-byte body with a zero word is refused by nonce_element.
    if (!all_zero(d + 8, 4)) {
        if (data.size() != kSessionBodyLen)
            return refuse_body(why, "inline nonce and a nonce element both sent");
        out->nonce.assign(d + 8, d + 12);
        return true;
    }
    return nonce_element(d + kSessionBodyLen, data.size() - kSessionBodyLen, &out->nonce, why);
}

bool parse_session_body(const Bytes &data, uint32_t *session, std::string *why) {
    if (data.size() != kSessionBodyLen)
        return refuse_body(why, "session body of " + size_text(data.size()) + " bytes");
    const uint8_t *d = data.data();
    if (!header_ok(d, 0, why) || !all_zero(d + 16, 4)) return false;
    *session = get_be32(d + 12) & 0x3FFFFFFFu;
    return true;
}

bool parse_partition_sessions(const Bytes &data, PartitionSessionsBody *out, std::string *why) {
    if (data.size() != 36)
        return refuse_body(why, "partition body of " + size_text(data.size()) + " bytes");
    const uint8_t *d = data.data();
    if (!header_ok(d, 0, why) || !all_zero(d + 16, 4)) return false;
    out->session = get_be32(d + 12) & 0x3FFFFFFFu;
    size_t n = strnlen(reinterpret_cast<const char *>(d + 20), 16);
    // A count of 16 means no NUL within the field, so a name has 1 to 15 characters.
    if (n == 16 || n == 0) return refuse_body(why, "partition name not terminated or empty");
    out->partition.assign(reinterpret_cast<const char *>(d + 20), n);
    return true;
}

bool parse_login(const Bytes &data, LoginBody *out, std::string *why) {
    // 549 is the 64-byte user body, the 484-byte password area and one trailing byte, so after
    // this check the fixed offsets below are all in range.
    if (data.size() != kLoginDataLen)
        return refuse_body(why, "login of " + size_text(data.size()) + " bytes, not 549");
    const uint8_t *d = data.data();
    // Flag bytes: 0x10 (0x50 with a second factor), 0, 0, 0x10.
    if (!all_zero(d, 8) || (d[8] & ~0x40) != 0x10 || d[9] || d[10] || d[11] != 0x10 ||
        !all_zero(d + 16, 4))
        return refuse_body(why, "login header or flag bytes wrong");
    out->second_factor = (d[8] & 0x40) != 0;
    out->session = get_be32(d + 12) & 0x3FFFFFFFu;
    out->user_type = get_be32(d + 20);
    if (!text_field(d + 28, 32, get_be32(d + 24), &out->user, why)) return false;
    uint32_t pw = get_be32(d + 60);
    // The factor block shares the password area and starts right behind the password, so the flag
    // lowers the longest password from 484 to 484 - 256 = 228 bytes.
    size_t factor = out->second_factor ? kSecondFactorLen : 0;
    if (pw == 0 || pw > kLoginPasswordArea - factor)
        return refuse_body(why, "password of " + size_text(pw) + " bytes");
    const uint8_t *p = d + kUserBodyLen;
    out->password.assign(p, p + pw);
    out->factor.assign(p + pw, p + pw + factor);
    // The check on pw keeps this remainder from going below zero. A password of 8 bytes without a
    // factor leaves 476 zero bytes at 72-547, and byte 548 is the trailing one.
    if (!all_zero(p + pw + factor, kLoginPasswordArea - pw - factor))
        return refuse_body(why, "login padding not zero");
    out->trailing = d[kLoginDataLen - 1];
    return true;
}

bool parse_authorize_user(const Bytes &data, AuthorizeUserBody *out, std::string *why) {
    if (data.size() < kAuthorizeUserBodyLen)
        return refuse_body(why, "authorize-user body of " + size_text(data.size()));
    const uint8_t *d = data.data();
    // Byte 8 may carry only 0x40 and 0x20, and byte 11 only 0x02. Any other bit refuses the body
    // instead of being dropped.
    if (!all_zero(d, 8) || (d[8] & ~0x60) || d[9] || d[10] || (d[11] & ~0x02) ||
        !all_zero(d + 16, 8))
        return refuse_body(why, "authorize-user header or flag bytes wrong");
    out->second_factor = (d[8] & 0x40) != 0;
    out->alternate = (d[8] & 0x20) != 0;
    out->option = (d[11] & 0x02) != 0;
    out->session = get_be32(d + 12) & 0x3FFFFFFFu;
    out->context = get_be64(d + 24);
    out->key = get_be64(d + 32);
    uint32_t pw = get_be32(d + 40), sig = get_be32(d + 80), udata = get_be32(d + 84);
    if (!text_field(d + 48, 32, get_be32(d + 44), &out->user, why)) return false;
    uint16_t nonce = get_be16(d + 88);
    // The limit has to be tested first, because 256 - nonce would go negative for a large value
    // and turn into a huge count. The nonce sits at the start of the 256 bytes at 96-351, and the
    // rest of that area has to be zero.
    if (nonce > kMaxNonce || !all_zero(d + 90, 6) || !all_zero(d + 96 + nonce, 256 - nonce))
        return refuse_body(
            why, "authorize-user nonce of " + size_text(nonce) + " bytes or reserved bytes");
    out->nonce.assign(d + 96, d + 96 + nonce);
    // Each length is at most the data's, so the sum cannot wrap.
    uint64_t total = uint64_t{kAuthorizeUserBodyLen} + pw + sig + udata;
    // Equality with the data's size is what keeps the three copies below in range. Signature and
    // user data may be empty, the password may not: 352 + 8 + 256 + 0 needs 616 bytes.
    if (pw == 0 || total != data.size())
        return refuse_body(why, "inputs of " + size_text(pw) + "/" + size_text(sig) + "/" +
                                    size_text(udata) + " bytes in " + size_text(data.size()));
    const uint8_t *p = d + kAuthorizeUserBodyLen;
    out->password.assign(p, p + pw);
    out->signature.assign(p + pw, p + pw + sig);
    out->user_data.assign(p + pw + sig, p + pw + sig + udata);
    return true;
}

bool parse_premaster(const Bytes &data, PremasterBody *out, std::string *why) {
    if (data.size() != 24) return refuse_body(why, "pre-master body of " + size_text(data.size()));
    if (!all_zero(data.data(), 20)) return refuse_body(why, "pre-master bytes 0-19 not zero");
    out->major = data[20];
    out->minor = data[21];
    out->length = get_be16(data.data() + 22);
    // 48 bytes is the size of a TLS pre-master secret. The two version bytes are passed on
    // unchecked.
    if (out->length != 48) return refuse_body(why, "pre-master length " + size_text(out->length));
    return true;
}

}  // namespace hsmsim
