// Reader of the operator's attribute files (attribute, template, curve and
// user-attribute files): pairs of a name token and a value line, and the
// value encoders those files use. The caller owns the FILE and the buffers.
#ifndef ZYM2_ATTR_PAIRS_H
#define ZYM2_ATTR_PAIRS_H

#include <cstdint>
#include <cstdio>

#include "template_codec.h"

namespace attr {

constexpr size_t kNameMax = 2047;   // characters of a name token
constexpr size_t kLineSize = 4096;  // value line buffer

enum class Pair { kPair, kEnd, kNoValue };

// Reads the next name (a whitespace-delimited token of at most kNameMax
// characters) and its value: the rest of the name's line after the blanks
// that follow it, or the next line when the name ends its line. The value
// is cut at its newline, except that a line holding only a newline keeps it.
Pair read_attr_pair(FILE *fp, char (&name)[kNameMax + 1], char (&line)[kLineSize]);

// Value encoders; each returns false when the value is bad or the entry does
// not fit. copy_int_value prints "Failed to copy value." for a text longer
// than 7 characters.
bool copy_int_value(TemplateWriter &w, uint32_t id, const char *line);
bool copy_str_value(TemplateWriter &w, uint32_t id, const char *line);
bool copy_byte_value(TemplateWriter &w, uint32_t id, const char *line);
bool copy_pub_exp_value(TemplateWriter &w, uint32_t id, const char *line, uint32_t format);
bool copy_ext_attr1_value(TemplateWriter &w, uint32_t id, const char *line);

// Opens an attribute file and allocates its template, with the readers'
// messages; false (nothing left open or allocated) on failure.
bool open_attr_file(const char *path, FILE **fp, uint8_t **buf);

}  // namespace attr

#endif
