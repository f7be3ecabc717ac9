// Option value readers: each returns 1 for a good value (stored) and 0 for
// a bad or missing one, printing nothing unless named. A value that does
// not fit the field it is kept in is a bad value.
#ifndef KEYUTIL_READERS_H
#define KEYUTIL_READERS_H

#include <cstdint>

namespace keyutil {

// First character a digit or '-', the rest digits; -2147483648..4294967295.
int readIntegerArg(const char *text, uint32_t *out);
// Digits only (empty gives 0), at most 2147483647.
int readPositiveIntegerArg(const char *text, int32_t *out);
// First character a digit or '-', the rest digits; converted as an unsigned
// 64-bit number (key and context handles); out of range is bad.
int readLongIntegerArg(const char *text, uint64_t *out);
// Digits only, 0 or 1 (empty gives 0).
int readBooleanArg(const char *text, uint8_t *out);
// One or two decimal digits.
bool isValidInteger(const char *text);
// A non-empty text of decimal digits and the separator.
bool isValidIntegersList(const char *text, char separator);
// Comma-separated decimal user ids, empty items skipped, the first 8 kept:
// 0, or 128 for an item with a non-digit or an id above 65535 (count unwritten).
int read_user_ids_from_string(const char *text, uint16_t *ids, uint8_t *count);
// 0 for 0..8; 128 after the three range lines.
int validate_m_value(uint32_t value);
void mvalue_help();
// At most 10 digits, at most 2147483647, with its own messages.
int validateReadPublicExponentIntegerArg(const char *text, int32_t *out);
// Bytes of hexadecimal text of `len` characters (an "0x"/"0X" prefix counts
// in the length): the number of bytes, or -1 at a non-hexadecimal character.
int hex2bin(const char *text, int len, uint8_t *out);
// "-min_srv": digits read up to the first non-digit. 1 and the value for
// 0..32; 2 for a larger value (help), which is never cut to a byte first.
int readMinServersArg(const char *text, uint8_t *out);
// "-timeout": digits read up to the first non-digit; 0 for a value above
// 4294967295.
int readTimeoutArg(const char *text, uint32_t *out);

}  // namespace keyutil

#endif
