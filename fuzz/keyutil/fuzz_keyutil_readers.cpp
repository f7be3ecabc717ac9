// An arbitrary option value through every reader; the first byte picks the
// length hex2bin is given. Values a reader accepts must fit their fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "readers.h"

// Feeds one text, cut at its first NUL, to the option readers in turn and aborts when an accepted
// value is out of range, such as a boolean above 1 or more than 8 user ids. The readers share a
// few output variables, so each check comes straight after its own call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    const char *t = text.c_str();
    uint32_t u = 0;
    int32_t i = 0;
    uint64_t l = 0;
    uint8_t b = 0, m = 0;
    keyutil::readIntegerArg(t, &u);
    if (keyutil::readPositiveIntegerArg(t, &i) && i < 0) std::abort();
    keyutil::readLongIntegerArg(t, &l);
    if (keyutil::readBooleanArg(t, &b) && b > 1) std::abort();
    if (keyutil::readMinServersArg(t, &m) == 1 && m > 32) std::abort();
    keyutil::readTimeoutArg(t, &u);
    keyutil::isValidInteger(t);
    keyutil::isValidIntegersList(t, ',');
    uint16_t ids[8];
    uint8_t count = 0;
    if (keyutil::read_user_ids_from_string(t, ids, &count) == 0 && count > 8) std::abort();
    std::FILE *quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    keyutil::validateReadPublicExponentIntegerArg(t, &i);
    // Room for every digit pair, an odd last digit and a spare byte: 5 characters give 5 / 2 + 2 =
    // 4.
    std::vector<uint8_t> out(text.size() / 2 + 2);
    int n = keyutil::hex2bin(t, static_cast<int>(text.size()), out.data());
    if (n > static_cast<int>(out.size())) std::abort();
    return 0;
}
