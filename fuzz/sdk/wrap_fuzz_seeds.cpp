// Writes the seeds of the wrap fuzz targets from the tests' attribute lists
// and blob templates, so each seed is a well-formed input of its target:
//   sdk_wrap_fuzz_seeds fuzz/sdk/corpus
#include <cstdint>
#include <string>

#include "seed_writer.h"
#include "wrap_test_util.h"

namespace {

using namespace wraptest;

// The eight header bytes, entry count and then template length, are little-endian, unlike the
// announced size in list_answer. The wrapped key is plain filler.
SeedBytes blob(uint8_t selector, const Bytes &tmpl, size_t wrapped) {
    SeedBytes b{selector};
    uint32_t count = count_of(tmpl), t = static_cast<uint32_t>(tmpl.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(count >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t >> (8 * i)));
    b.insert(b.end(), tmpl.begin(), tmpl.end());
    b.insert(b.end(), wrapped, 0x5A);
    return b;
}

// Selector, the announced size, then the read's reply and the list.
SeedBytes list_answer(uint8_t selector, const Bytes &list) {
    uint32_t n = static_cast<uint32_t>(list.size());
    SeedBytes b{selector};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
    Bytes reply(20, 0);
    put_be32(reply.data() + 16, n);
    b.insert(b.end(), reply.begin(), reply.end());
    b.insert(b.end(), list.begin(), list.end());
    return b;
}

void blobs(SeedFolder &out) {
    const char *t = "fuzz_wrap_blobs";
    out.write(t, "aes_kwp", blob(0, aes_template(true), 40));
    // 9 % 8 = 1 picks the target's second mechanism, and bit 3 sets the token flag.
    out.write(t, "aes_kw_session_key", blob(1 | 8, aes_template(false), 40));
    out.write(t, "rsa_oaep", blob(3, rsa_template(), 256));
    out.write(t, "rsa_aes", blob(5, rsa_template(), 1240));
    SeedBytes past = blob(0, aes_template(true), 40);
    // The offset skips the selector and the 8-byte header and lands six bytes before the
    // template's end, where the length word of a last entry with a two-byte value lies. Raised to
    // 24, it makes that entry reach 22 bytes past the template, into the 40 wrapped bytes.
    put_be32(past.data() + 1 + 8 + aes_template(true).size() - 6, 24);
    out.write(t, "entry_past_template", past);
}

void lists(SeedFolder &out) {
    const char *t = "fuzz_wrap_attr_lists";
    out.write(t, "aes_key", list_answer(0, aes_key_list(true)));
    out.write(t, "aes_key_without_sensitive", list_answer(0, aes_key_list(false)));
    out.write(t, "rsa_private_key", list_answer(0, rsa_key_list()));
    // An odd selector sends the list to the KEK check; an even one goes to GetTemplate.
    out.write(t, "user_kek", list_answer(1, attr_list(kek_entries())));
    Bytes claims = aes_key_list(true);
    // list_answer takes both sizes it writes from the vector, so they stay true and only the
    // list's own word claims 4000.
    put_be32(claims.data() + 8, 4000);
    out.write(t, "list_claims_more", list_answer(0, claims));
}

}  // namespace

int main(int argc, char **argv) {
    return run_seed_writer(argc, argv, [](SeedFolder &out) {
        blobs(out);
        lists(out);
    });
}
