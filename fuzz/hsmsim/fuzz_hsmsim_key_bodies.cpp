// Fuzz target: the first byte chooses a reader of the simulated HSM's key
// store, the rest is its input: a key command body for its parser (derive,
// split and KEK bodies included), template
// entries for the template reader, a serialised object, a parked object or
// a masked object for theirs. Nothing may read outside its input, and what
// a reader accepts must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "attr_codec.h"
#include "key_bodies.h"
#include "object_codec.h"

namespace {

using hsmsim::Bytes;

// Aborts rather than asserting, so a broken rule stops the fuzzer even in builds that define
// NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// Gives the length the entries take in a body, 8 fixed bytes each plus the value, so the size
// checks below can account for each byte. Two entries with values of 4 and 16 bytes give 36; an
// empty template gives 0.
size_t template_bytes(const std::vector<hsmsim::TemplateEntry> &t) {
    size_t n = 0;
    for (const auto &e : t) n += 8 + e.value.size();
    return n;
}

void parse_body(uint8_t which, const Bytes &d) {
    // The parsers want somewhere to put a refusal's reason, but a refusal is a valid outcome here,
    // so the text is dropped and the checks run only on accepted bodies.
    std::string why;
    switch (which) {
        case 0:
        case 1: {
            hsmsim::GenerateBody b;
            bool pair = which == 1;
            // The sum leaves no room for unread trailing bytes. With no pair, no wrap flag and one
            // entry holding a 4-byte value it is 24 + 12 + 12 = 48. A pair has a longer fixed part
            // and a second template with its own 12 bytes; the wrapping key's 8 bytes count only
            // when its flag is set.
            if (hsmsim::parse_generate(d, pair, &b, &why))
                check(d.size() ==
                      (pair ? 28u : 24u) + 12 + template_bytes(b.tmpl) +
                          (pair ? 12 + template_bytes(b.private_tmpl) : 0) +
                          ((b.flags & hsmsim::kGenFlagWrap) ? 8 + b.wrapping_key.size() : 0));
            break;
        }
        case 2: {
            hsmsim::CreateBody b;
            if (hsmsim::parse_create(d, &b, &why))
                check(d.size() == 36 + template_bytes(b.tmpl) + b.value.size());
            break;
        }
        case 3: {
            hsmsim::PbeBody b;
            if (hsmsim::parse_pbe(d, &b, &why))
                check(d.size() == 48 + b.salt.size() + b.password.size() + template_bytes(b.tmpl));
            break;
        }
        case 4:
        case 5: {
            hsmsim::AttrReadBody b;
            if (hsmsim::parse_attr_read(d, which == 4, &b, &why)) check(b.options & 0x04);
            break;
        }
        case 6: {
            hsmsim::SetAttrBody b;
            if (hsmsim::parse_set_attr(d, &b, &why)) check(b.tmpl.size() == b.count);
            break;
        }
        case 7: {
            hsmsim::KeyInfoBody b;
            if (hsmsim::parse_key_info(d, &b, &why)) check(b.mode == 0 || b.mode == 2);
            break;
        }
        case 8: {
            hsmsim::ShareBody b;
            // A list costs 9 bytes plus its elements, and nothing at all when empty. Two sessions
            // and one user make 32 + 17 + 11 = 60.
            if (hsmsim::parse_share(d, &b, &why))
                check(d.size() == 32 + (b.sessions.empty() ? 0 : 9 + 4 * b.sessions.size()) +
                                      (b.users.empty() ? 0 : 9 + 2 * b.users.size()));
            break;
        }
        case 9: {
            hsmsim::OwnerBody b;
            if (hsmsim::parse_owner(d, &b, &why)) check(b.kcv.size() <= 8);
            break;
        }
        case 10:
        case 11: {
            hsmsim::FindBody b;
            if (hsmsim::parse_find(d, which == 10 ? 191 : 205, &b, &why))
                check(d.size() == 32 + template_bytes(b.tmpl));
            break;
        }
        case 12: {
            hsmsim::InsertBody b;
            if (hsmsim::parse_insert(d, &b, &why)) check(d.size() == 36 + b.object.size());
            break;
        }
        case 13:
        case 14: {
            hsmsim::ParkBody b;
            bool unpark = which == 14;
            // A park body has one exact length, 40; only unparking carries an object after its
            // fixed part.
            if (hsmsim::parse_park(d, unpark, &b, &why))
                check(d.size() == (unpark ? 44 + b.object.size() : 40));
            break;
        }
        case 15:
        case 16: {
            hsmsim::SignBody b;
            if (hsmsim::parse_sign(d, which == 16, &b, &why))
                check(d.size() == 40 + b.message.size() + b.signature.size());
            break;
        }
        // The entry point passes at most 17, so this branch stands for that one value.
        default: {
            hsmsim::EcdhBody b;
            if (hsmsim::parse_ecdh(d, &b, &why)) check(d.size() == 32 + b.peer.size());
        }
    }
}

// The bodies of the keys made from other keys: derive, split, KEK/PEK.
void parse_derived(uint8_t which, const Bytes &d) {
    std::string why;
    switch (which) {
        case 0: {
            hsmsim::DeriveBody b;
            if (hsmsim::parse_derive(d, &b, &why)) {
                // Each derivation item takes 8 bytes plus its value. One 16-byte item and an empty
                // template make 40 + 44 + 24 + 12 = 120.
                size_t items = 0;
                for (const auto &[type, v] : b.items) items += 8 + v.size();
                check(b.items.size() <= 5 &&
                      d.size() == 40 + 44 + items + 12 + template_bytes(b.tmpl));
            }
            break;
        }
        case 1: {
            hsmsim::SplitBody b;
            // The number of targets does not enter the sum: the fixed part is 448 bytes whether
            // few or all 50 are used.
            if (hsmsim::parse_split(d, &b, &why))
                check(b.targets.size() <= 50 && d.size() == 448 + 12 + template_bytes(b.tmpl));
            break;
        }
        default: {
            hsmsim::KekBody b;
            if (hsmsim::parse_kek(d, &b, &why)) check(d.size() == 56 + b.public_key.size());
        }
    }
}

void read_other(uint8_t which, const Bytes &d) {
    switch (which) {
        case 0: {
            std::vector<hsmsim::TemplateEntry> entries;
            if (!hsmsim::split_entries(d.data(), d.size(), &entries)) return;
            check(template_bytes(entries) == d.size());
            hsmsim::ParsedTemplate t;
            // The parity of the input length picks the second argument, so both settings are
            // reached without spending an input byte. Each attribute accepted must be one
            // attr_info knows.
            if (hsmsim::read_template(entries, d.size() % 2, &t) == 0)
                for (const auto &[id, v] : t.attrs) check(hsmsim::attr_info(id) != nullptr);
            break;
        }
        case 1: {
            hsmsim::KeyObject o;
            if (hsmsim::decode_object(d.data(), d.size(), &o)) {
                check(o.users.size() <= 8 && o.sessions.size() <= 8);
                // An accepted object must survive encoding and decoding again. The two byte
                // strings are not compared, so a different but readable encoding passes.
                hsmsim::SecretBytes again = hsmsim::encode_object(o);
                hsmsim::KeyObject o2;
                check(hsmsim::decode_object(again.data(), again.size(), &o2));
            }
            break;
        }
        case 2: {
            hsmsim::ParkedAuth auth;
            if (hsmsim::read_parked(d, &auth)) {
                // At least 16 bytes must remain from cipher_at on, checked before unpark_object is
                // handed the same offsets: with cipher_at at 40, the input needs 56 bytes or more.
                check(auth.nonce.size() == 12 && auth.cipher_at + 16 <= d.size());
                hsmsim::KeyObject o;
                // The result is ignored, as input under a fixed key may be refused; the call is
                // made for the memory errors it could show.
                hsmsim::unpark_object(d, auth, hsmsim::SecretBytes(32, 0x5A), &o);
            }
            break;
        }
        default: {
            hsmsim::KeyObject o;
            bool users = false;
            hsmsim::unmask_object(hsmsim::SecretBytes(32, 0x11), d, &o, &users);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t len) {
    // An empty input has no selector byte to read; a single byte is enough and gives the reader an
    // empty body.
    if (len < 1) return 0;
    Bytes data(in + 1, in + len);
    // The 25 values split into 18 for parse_body, 4 for read_other and 3 for parse_derived. Byte
    // 45 gives 20, hence read_other(2), the parked object. A new reader needs the modulus and the
    // bounds below moved together, and that changes what saved inputs select.
    uint8_t which = in[0] % 25;
    if (which < 18)
        parse_body(which, data);
    else if (which < 22)
        read_other(static_cast<uint8_t>(which - 18), data);
    else
        parse_derived(static_cast<uint8_t>(which - 22), data);
    return 0;
}
