// Parsers of the key command bodies. A cursor walks the inputs; every check
// reads only inside `data`.
#include "key_bodies.h"

#include <algorithm>

#include "body_checks.h"
#include "byte_order.h"

namespace hsmsim {

namespace {

// Turns the raw inputs of the key commands into records, refusing any body whose layout is not
// exact. A parser first makes sure that the fixed part is there, then checks its reserved bytes
// and reads its fields by offset, and where inputs follow, a Cursor started right behind the fixed
// part takes them in the order they were sent. The parsers that use a Cursor on the body finish
// with end(), so surplus bytes are refused too. Records are filled along the way and count only
// when the parser returns true.
constexpr uint32_t kVersionWord = 0x00000400;

// Reads the inputs behind a fixed body in order.
class Cursor {
  public:
    // The start must not lie beyond the data, or left() would wrap to a huge number and the length
    // checks would pass. The parsers ensure this by checking the fixed length first. The bytes are
    // held by reference, so they have to outlive the cursor.
    Cursor(const Bytes &d, size_t start) : d_(d), off_(start) {}
    size_t left() const { return d_.size() - off_; }
    bool u32(uint32_t *v) {
        // A short read fails without moving the cursor or touching the output.
        if (left() < 4) return false;
        *v = get_be32(d_.data() + off_);
        off_ += 4;
        return true;
    }
    bool bytes(size_t n, Bytes *out) {
        // n is compared with what is left and never added to the offset before the check, so a
        // length such as 0xFFFFFFFF cannot wrap.
        if (left() < n) return false;
        out->assign(d_.begin() + static_cast<long>(off_), d_.begin() + static_cast<long>(off_ + n));
        off_ += n;
        return true;
    }
    // A u32 length and that many bytes.
    bool sized(Bytes *out) {
        uint32_t n = 0;
        // When the bytes are missing, the length word has already been consumed, so callers give
        // up on failure and do not retry.
        return u32(&n) && bytes(n, out);
    }
    // A template behind its 12-byte header {0; count; length + 12}.
    bool templ(std::vector<TemplateEntry> *out, std::string *why) {
        uint32_t z = 0, count = 0, total = 0;
        if (!u32(&z) || !u32(&count) || !u32(&total))
            return refuse_body(why, "template header missing");
        // The total counts its own 12-byte header, so it is tested against 12 before the
        // subtraction, which would otherwise wrap. Two entries with values of 4 and 1 bytes take
        // 12 + 9 = 21 bytes, and the header then reads {0; 2; 33}.
        if (z != 0 || total < 12 || total - 12 > left())
            return refuse_body(why, "template header {" + size_text(z) + ", " + size_text(count) +
                                        ", " + size_text(total) + "} with " + size_text(left()) +
                                        " bytes left");
        Bytes t;
        // The result can be ignored because the check above has shown that total - 12 bytes are
        // left.
        bytes(total - 12, &t);
        out->clear();
        if (!split_entries(t.data(), t.size(), out))
            return refuse_body(why,
                               "template entries run past its " + size_text(t.size()) + " bytes");
        // The count and the total describe the same entries independently, and both have to agree
        // with what was split.
        if (out->size() != count)
            return refuse_body(
                why, "template of " + size_text(out->size()) + " entries says " + size_text(count));
        return true;
    }
    bool end(std::string *why) {
        return left() == 0 || refuse_body(why, size_text(left()) + " bytes after the last input");
    }

  private:
    const Bytes &d_;
    size_t off_;
};

bool fixed(const Bytes &data, size_t len, const char *what, std::string *why) {
    // A minimum, not an exact size: it makes the fixed offsets readable, and the cursor deals with
    // what lies behind them. It has to run before header_zero, which reads 12 bytes without a
    // length check.
    return data.size() >= len ||
           refuse_body(why, std::string(what) + " body of " + size_text(data.size()) + " bytes");
}

// Bytes 0-11 of the common header: zero but for the flag word at 0-3 when
// `flags_at_0`, and for the word at 8-11 when `word_at_8`.
bool header_zero(const Bytes &d, bool flags_at_0, bool word_at_8, std::string *why) {
    const uint8_t *p = d.data();
    // Bytes 12-15 are not looked at here. A caller that exempts a word has to judge its value
    // itself.
    if ((!flags_at_0 && !all_zero(p, 4)) || !all_zero(p + 4, 4) ||
        (!word_at_8 && !all_zero(p + 8, 4)))
        return refuse_body(why, "body header bytes not zero");
    return true;
}

}  // namespace

bool parse_generate(const Bytes &data, bool pair, GenerateBody *out, std::string *why) {
    size_t len = pair ? 28 : 24;
    if (!fixed(data, len, pair ? "key-pair" : "generate-key", why)) return false;
    const uint8_t *p = data.data();
    if (!header_zero(data, true, false, why)) return false;
    out->flags = get_be32(p);
    out->hash_type = p[19];
    out->mechanism = get_be32(p + 20);
    // Byte 19, the low byte of the version word, carries the hash type here, so it is masked out
    // of the comparison. 00 00 04 07 passes and gives hash type 7.
    if ((get_be32(p + 16) & 0xFFFFFF00u) != kVersionWord)
        return refuse_body(why, "bytes 16-18 not 00 00 04");
    // A hash type has a meaning only together with the wrap flag, so without the flag it has to be
    // 0.
    if (!(out->flags & kGenFlagWrap) && out->hash_type)
        return refuse_body(why, "hash type outside generate and wrap");
    Cursor c(data, len);
    // The inputs come in a fixed order: the template, for a pair the private template, and with
    // the wrap flag the wrapping block.
    if (!c.templ(&out->tmpl, why)) return false;
    if (pair && !c.templ(&out->private_tmpl, why)) return false;
    if (pair) {
        // The upper halves of the two template lengths (each + 12).
        auto upper = [](const std::vector<TemplateEntry> &t) {
            // Rebuilds the total that the template's header announced: 12 for the header, and 8
            // for id and length plus the value for each entry. A total of 70000 is 0x11170 and
            // gives 1, while one below 65536 gives 0.
            size_t n = 12;
            for (const TemplateEntry &e : t) n += 8 + e.value.size();
            return static_cast<uint16_t>(n >> 16);
        };
        if (get_be16(p + 24) != upper(out->tmpl) || get_be16(p + 26) != upper(out->private_tmpl))
            return refuse_body(why, "template length words at 24-27 disagree");
    }
    if (out->flags & kGenFlagWrap) {
        uint32_t key_len = 0;
        if (!c.u32(&out->wrap_mechanism) || !c.u32(&key_len) ||
            !c.bytes(key_len, &out->wrapping_key))
            return refuse_body(why, "generate-and-wrap block or wrapping key missing");
    }
    return c.end(why);
}

bool parse_create(const Bytes &data, CreateBody *out, std::string *why) {
    if (!fixed(data, 20, "create-object", why) || !header_zero(data, true, false, why))
        return false;
    uint32_t word = get_be32(data.data());
    // Word 0 is a plain 0 or 1 here, not a set of flags, and the version word has to match in
    // full, including byte 19.
    if (word > 1 || get_be32(data.data() + 16) != kVersionWord)
        return refuse_body(why,
                           "create-object word 0 is " + size_text(word) + " or bytes 16-19 wrong");
    out->attributes = word == 1;
    Cursor c(data, 20);
    if (!c.templ(&out->tmpl, why)) return false;
    // The length word has to be present even for an empty value, which passes with length 0.
    if (!c.sized(&out->value)) return refuse_body(why, "key value missing");
    return c.end(why);
}

bool parse_pbe(const Bytes &data, PbeBody *out, std::string *why) {
    if (!fixed(data, 24, "PBE", why) || !header_zero(data, false, false, why)) return false;
    uint32_t mode = get_be32(data.data() + 20);
    // Only these two mode words are accepted, so a false sha256 below can only mean 0x8203.
    if (!all_zero(data.data() + 16, 4) || (mode != 0x820D && mode != 0x8203))
        return refuse_body(why, "PBE mode word " + size_text(mode));
    out->sha256 = mode == 0x820D;
    Cursor c(data, 24);
    // The order of the calls is the order on the wire: salt and password each behind their length,
    // then the bare iteration count, then the template.
    if (!c.sized(&out->salt) || !c.sized(&out->password) || !c.u32(&out->iterations))
        return refuse_body(why, "PBE salt, password or iteration count missing");
    return c.templ(&out->tmpl, why) && c.end(why);
}

bool parse_attr_read(const Bytes &data, bool one, AttrReadBody *out, std::string *why) {
    size_t len = one ? 40 : 32;
    if (data.size() != len)
        return refuse_body(why, "attribute body of " + size_text(data.size()) + " bytes");
    const uint8_t *p = data.data();
    out->options = p[18];
    // The option bits share byte 18 with the 0x04 of the version word. That bit is required, the
    // two named options may be added to it, and anything else is refused. The stored options keep
    // the 0x04.
    if (!header_zero(data, false, false, why) || p[16] || p[17] || p[19] || !(p[18] & 0x04) ||
        (p[18] & ~(0x04 | kOptionUndefinedFF | kOptionKcv)) || !all_zero(p + 20, 4))
        return refuse_body(why, "attribute option word " + size_text(get_be32(p + 16)));
    out->handle = get_be64(p + 24);
    // The short form has no attribute field, so attr is 0 there, which is also the id of the class
    // attribute. Callers have to tell the two forms apart by `one`.
    out->attr = one ? get_be32(p + 32) : 0;
    if (one && !all_zero(p + 36, 4)) return refuse_body(why, "attribute body bytes 36-39 not zero");
    return true;
}

bool parse_set_attr(const Bytes &data, SetAttrBody *out, std::string *why) {
    if (!fixed(data, 32, "set-attribute", why) || !header_zero(data, false, false, why))
        return false;
    if (get_be32(data.data() + 16) != kVersionWord || !all_zero(data.data() + 20, 4))
        return refuse_body(why, "set-attribute bytes 16-23 wrong");
    out->handle = get_be64(data.data() + 24);
    Cursor c(data, 32);
    uint32_t tlen = 0;
    Bytes t;
    // This template has no 12-byte header: a count and a length stand before the entries, and the
    // length covers the entries alone. One entry with a 1-byte value gives count 1, length 9 and a
    // body of 32 + 8 + 9 = 49 bytes.
    if (!c.u32(&out->count) || !c.u32(&tlen) || !c.bytes(tlen, &t))
        return refuse_body(why, "set-attribute lengths or template missing");
    out->tmpl.clear();
    if (!split_entries(t.data(), t.size(), &out->tmpl) || out->tmpl.size() != out->count)
        return refuse_body(
            why, "set-attribute template does not hold " + size_text(out->count) + " entries");
    return c.end(why);
}

bool parse_key_info(const Bytes &data, KeyInfoBody *out, std::string *why) {
    if (data.size() != 72)
        return refuse_body(why, "key-info body of " + size_text(data.size()) + " bytes");
    out->mode = get_be32(data.data() + 8);
    // The word at 8 is exempt from the zero check because it holds the mode, which may be 0 or 2.
    if (!header_zero(data, false, true, why) || !all_zero(data.data() + 16, 8) ||
        !all_zero(data.data() + 32, 40) || (out->mode != 0 && out->mode != 2))
        return refuse_body(why, "key-info mode " + size_text(out->mode) + " or reserved bytes");
    out->handle = get_be64(data.data() + 24);
    return true;
}

bool parse_handle_body(const Bytes &data, uint64_t *handle, std::string *why) {
    // The handle at 24 is the last field, so the body ends with it and no cursor is needed.
    if (data.size() != 32)
        return refuse_body(why, "key body of " + size_text(data.size()) + " bytes");
    if (!header_zero(data, false, false, why) || !all_zero(data.data() + 16, 8))
        return refuse_body(why, "key body bytes 16-23 not zero");
    *handle = get_be64(data.data() + 24);
    return true;
}

bool parse_share(const Bytes &data, ShareBody *out, std::string *why) {
    if (!fixed(data, 32, "share", why) || !header_zero(data, false, false, why)) return false;
    uint32_t flag = get_be32(data.data() + 16);
    if (flag > 1 || !all_zero(data.data() + 20, 4))
        return refuse_body(why, "share flag " + size_text(flag));
    out->share = flag == 1;
    out->handle = get_be64(data.data() + 24);
    const uint8_t *p = data.data() + 32;
    // From here p and left move together: left is the number of bytes that may still be read at p.
    size_t left = data.size() - 32;
    static const char kSessns[] = "sessns:", kUsers[] = "users:";
    // A list is sent only when it names someone: an empty one is a broken body.
    if (left >= 9 && std::equal(kSessns, kSessns + 7, p) && p[7] == 0 && p[8] != 0 &&
        left >= 9 + 4u * p[8]) {
        // The session list is the 7-letter tag, a NUL, a count byte and 4 bytes for each session.
        // Two sessions take 9 + 8 = 17 bytes. Entries are appended, so the record has to come in
        // with empty lists.
        for (size_t i = 0; i < p[8]; ++i) out->sessions.push_back(get_be32(p + 9 + 4 * i));
        left -= 9 + 4u * p[8];
        p += 9 + 4u * p[8];
    }
    // The tag is one letter shorter and is padded with two NULs, which keeps the count at byte 8.
    // Users take 2 bytes each. As this is tested after the sessions, a list of users followed by
    // sessions leaves bytes over and is refused below.
    if (left >= 9 && std::equal(kUsers, kUsers + 6, p) && p[6] == 0 && p[7] == 0 && p[8] != 0 &&
        left >= 9 + 2u * p[8]) {
        for (size_t i = 0; i < p[8]; ++i) out->users.push_back(get_be16(p + 9 + 2 * i));
        left -= 9 + 2u * p[8];
    }
    // A list with a wrong tag, a zero count or too few bytes is not consumed above, so it shows up
    // here as bytes left.
    if (left || (out->sessions.empty() && out->users.empty()))
        return refuse_body(
            why, "share list not sessions then users (" + size_text(left) + " bytes left)");
    return true;
}

bool parse_owner(const Bytes &data, OwnerBody *out, std::string *why) {
    if (data.size() != 48)
        return refuse_body(why, "owner body of " + size_text(data.size()) + " bytes");
    const uint8_t *p = data.data();
    uint8_t kcv_len = p[42];
    // The limit of 8 has to come before the padding check, whose 8 - kcv_len would otherwise go
    // negative. The check value starts at 34, and a length of 3 requires bytes 37-41 to be zero.
    if (!header_zero(data, false, false, why) || !all_zero(p + 16, 8) || kcv_len > 8 ||
        !all_zero(p + 34 + kcv_len, 8 - kcv_len) || !all_zero(p + 43, 5))
        return refuse_body(why,
                           "owner body with a check value of " + size_text(kcv_len) + " bytes");
    out->handle = get_be64(p + 24);
    out->owner = get_be16(p + 32);
    out->kcv.assign(p + 34, p + 34 + kcv_len);
    return true;
}

bool parse_find(const Bytes &data, uint16_t opcode, FindBody *out, std::string *why) {
    if (!fixed(data, 20, "find", why)) return false;
    const uint8_t *p = data.data();
    bool count_form = opcode == 205;
    // Opcode 205 sends a 32-bit start at 0 and zeros behind it. For the other opcodes bytes 4-7
    // are the low half of a 64-bit start and are left alone.
    if (!all_zero(p + 8, 4) || (count_form && !all_zero(p + 4, 4)))
        return refuse_body(why, "find body bytes 8-11 (205: 4-11) not zero");
    out->start = count_form ? get_be32(p) : get_be64(p);
    out->partition = get_be32(p + 16);
    Cursor c(data, 20);
    return c.templ(&out->tmpl, why) && c.end(why);
}

bool parse_find_all(const Bytes &data, FindAllBody *out, std::string *why) {
    if (data.size() != 20)
        return refuse_body(why, "find-all body of " + size_text(data.size()) + " bytes");
    const uint8_t *p = data.data();
    uint32_t user = get_be32(p + 16);
    // The user is sent as a full word but kept in 16 bits, so larger values are refused here and
    // the cast below loses nothing.
    if (!all_zero(p + 4, 8) || user > 0xFFFF)
        return refuse_body(why, "find-all body bytes 4-11 or user");
    out->start = get_be32(p);
    out->user = static_cast<uint16_t>(user);
    return true;
}

bool parse_extract(const Bytes &data, ExtractBody *out, std::string *why) {
    if (data.size() != 40)
        return refuse_body(why, "extract body of " + size_text(data.size()) + " bytes");
    const uint8_t *p = data.data();
    // Only bit 0 of byte 20 may be set. The selector at 16 is passed on as sent, whatever its
    // value.
    if (!header_zero(data, false, false, why) || !all_zero(p + 17, 3) || (p[20] & ~1) ||
        !all_zero(p + 21, 3) || !all_zero(p + 32, 8))
        return refuse_body(why, "extract body reserved bytes not zero");
    out->selector = p[16];
    out->v3 = p[20] & 1;
    out->handle = get_be64(p + 24);
    return true;
}

bool parse_insert(const Bytes &data, InsertBody *out, std::string *why) {
    if (!fixed(data, 32, "insert", why) || !header_zero(data, false, false, why) ||
        !all_zero(data.data() + 20, 4))
        return refuse_body(why, "insert body reserved bytes not zero");
    // The flags and the wanted handle are handed over without judging their values.
    out->flags = get_be32(data.data() + 16);
    out->wanted = get_be64(data.data() + 24);
    Cursor c(data, 32);
    if (!c.sized(&out->object)) return refuse_body(why, "masked object missing");
    return c.end(why);
}

bool parse_park(const Bytes &data, bool unpark, ParkBody *out, std::string *why) {
    if (!fixed(data, 40, unpark ? "unpark" : "park", why)) return false;
    const uint8_t *p = data.data();
    uint32_t flag = get_be32(p + 20);
    // Only unpark may send a word at 4 or a flag of 1. For park both have to be zero, so `word`
    // and `flag` come out as 0 and false.
    if (!all_zero(p, 4) || !all_zero(p + 8, 4) || (!unpark && !all_zero(p + 4, 4)) ||
        get_be32(p + 16) != kVersionWord || flag > (unpark ? 1u : 0u))
        return refuse_body(why, "park body header, version word or flag wrong");
    out->word = get_be32(p + 4);
    out->flag = flag == 1;
    out->handle = get_be64(p + 24);
    out->parking_key = get_be64(p + 32);
    Cursor c(data, 40);
    // Park has no inputs behind its 40 bytes, so end() then refuses anything longer.
    if (unpark && !c.sized(&out->object)) return refuse_body(why, "parked object missing");
    return c.end(why);
}

bool parse_sign(const Bytes &data, bool verify, SignBody *out, std::string *why) {
    if (!fixed(data, 40, verify ? "verify" : "sign", why) || !header_zero(data, false, true, why))
        return false;
    const uint8_t *p = data.data();
    out->mode = get_be32(p + 8);
    out->mechanism = get_be32(p + 28);
    // The word at 20 is the signature's length for verify and the message's length for sign, which
    // leaves the word at 24 for verify's message length.
    uint32_t first = get_be32(p + 20), msg_len = verify ? get_be32(p + 24) : first;
    if (!all_zero(p + 16, 4) || (!verify && !all_zero(p + 24, 4)) ||
        (verify && !all_zero(p + 32, 4)))
        return refuse_body(why, "sign body reserved bytes not zero");
    // Verify keeps a 32-bit handle in the last word, and the word before it has been checked to be
    // zero. Sign uses all eight bytes.
    out->handle = verify ? get_be32(p + 36) : get_be64(p + 32);
    Cursor c(data, 40);
    // Verify sends the signature before the message, so it has to be taken first.
    if ((verify && !c.bytes(first, &out->signature)) || !c.bytes(msg_len, &out->message))
        return refuse_body(why, "message or signature shorter than its length field");
    return c.end(why);
}

bool parse_ecdh(const Bytes &data, EcdhBody *out, std::string *why) {
    if (!fixed(data, 32, "ECDH", why) || !header_zero(data, false, false, why) ||
        !all_zero(data.data() + 16, 4))
        return refuse_body(why, "ECDH body reserved bytes not zero");
    out->param = get_be32(data.data() + 20);
    out->handle = get_be32(data.data() + 28);
    Cursor c(data, 32);
    // The peer key has no length word of its own in front of it. Its length is the word at 24 of
    // the fixed part.
    if (!c.bytes(get_be32(data.data() + 24), &out->peer))
        return refuse_body(why, "peer key shorter than its length field");
    return c.end(why);
}

bool parse_derive(const Bytes &data, DeriveBody *out, std::string *why) {
    if (!fixed(data, 40, "derive", why) || !header_zero(data, false, false, why)) return false;
    const uint8_t *p = data.data();
    if (!all_zero(p + 16, 4) || !all_zero(p + 36, 4))
        return refuse_body(why, "derive body reserved bytes not zero");
    out->mechanism = get_be32(p + 20);
    out->base = get_be64(p + 24);
    uint32_t params_len = get_be32(p + 32);
    Bytes params;
    Cursor c(data, 40);
    // The fixed part of the parameters is 44 bytes, and this minimum is what makes the reads
    // through q valid. Exactly 44 means that there are no items.
    if (params_len < 44 || !c.bytes(params_len, &params))
        return refuse_body(why, "derive parameters of " + size_text(params_len) + " bytes");
    const uint8_t *q = params.data();
    if (q[0] != 1 || !all_zero(q + 1, 7) || q[20] != 1 || !all_zero(q + 21, 3) ||
        get_be32(q + 32) != 4 || get_be32(q + 36) != 4)
        return refuse_body(why, "derive parameters' fixed bytes");
    out->counter_width = get_be64(q + 8);
    out->kdf = get_be32(q + 16);
    out->dkm_width = get_be64(q + 24);
    out->counter_offset = get_be32(q + 40);
    // Items {type; length; bytes}, each type once, in the order 3, 1, 2, 6, 5.
    static const uint32_t kOrder[] = {3, 1, 2, 6, 5};
    // The position in kOrder only moves forward, so types may be left out but not repeated or sent
    // late. After 3 and then 2 it stands at 3, and a following 1 runs it to 5 and is refused.
    size_t next = 0;
    Cursor items(params, 44);
    // An item that is read takes at least its 8 bytes of type and length, so the loop ends.
    while (items.left()) {
        uint32_t type = 0;
        Bytes value;
        if (!items.u32(&type) || !items.sized(&value))
            return refuse_body(why, "derive item runs past the parameters");
        while (next < 5 && kOrder[next] != type) ++next;
        if (next == 5 || value.empty())
            return refuse_body(why, "derive item " + size_text(type) + " out of order or empty");
        ++next;
        out->items[type] = std::move(value);
    }
    // The item cursor refers to params, so the move has to wait until the loop is done.
    out->params = std::move(params);
    return c.templ(&out->tmpl, why) && c.end(why);
}

bool parse_split(const Bytes &data, SplitBody *out, std::string *why) {
    if (!fixed(data, 448, "split", why) || !header_zero(data, true, false, why)) return false;
    const uint8_t *p = data.data();
    uint32_t word = get_be32(p), targets = get_be32(p + 40);
    // The limit of 50 has to stand before the last check, where 400 - 8 * targets would wrap for a
    // larger number. With 3 targets the handles fill 48-71 and bytes 72-447 have to be zero.
    if (word > 1 || get_be32(p + 16) != kVersionWord || !all_zero(p + 20, 4) ||
        !all_zero(p + 28, 4) || !all_zero(p + 44, 4) || targets > 50 ||
        !all_zero(p + 48 + 8 * targets, 400 - 8 * targets))
        return refuse_body(why, "split body words or reserved bytes");
    out->attributes = word == 1;
    out->count = get_be32(p + 24);
    out->handle = get_be64(p + 32);
    out->targets.clear();
    for (uint32_t i = 0; i < targets; ++i) out->targets.push_back(get_be64(p + 48 + 8 * i));
    Cursor c(data, 448);
    return c.templ(&out->tmpl, why) && c.end(why);
}

bool parse_kek(const Bytes &data, KekBody *out, std::string *why) {
    if (!fixed(data, 24, "key-encryption key", why) || !header_zero(data, false, false, why) ||
        !all_zero(data.data() + 16, 4))
        return refuse_body(why, "key-encryption key body reserved bytes not zero");
    uint32_t len = get_be32(data.data() + 20);
    Cursor c(data, 24);
    Bytes block;
    // The length covers the 32-byte block and the public key together, so it is tested against 32
    // before the subtraction. A length of 97 leaves a public key of 65 bytes.
    if (len < 32 || !c.bytes(32, &block) || !c.bytes(len - 32, &out->public_key))
        return refuse_body(why, "block and public key shorter than " + size_text(len) + " bytes");
    // Copies exactly 32 bytes, so the record's block needs room for that many.
    std::copy(block.begin(), block.end(), out->block);
    return c.end(why);
}

}  // namespace hsmsim
