// Readable printing of attributes read back from an HSM: one attribute by
// name (dumpAttribute_utils), a nested template (dumpTemplate) and a key's
// whole attribute list. Writes to the caller's FILE; never reads past the
// value length given.
#include <cstdio>

#include "byte_order.h"
#include "template_codec.h"

namespace {

using attr::AttrEntry;
using attr::TemplateCursor;
using attr::Walk;

// The length is tested first, so an empty value is never read. A longer value that starts with
// 0xFF is ordinary data: FF FF does not match.
bool single_ff(const uint8_t *v, uint32_t len) {
    return len == 1 && v[0] == 0xFF;
}

// A numeric value: decimal text, or the single byte 255 that means "not
// defined"; OBJ_ATTR_VALUE_LEN shows 255 as a number.
void put_number_line(FILE *fp, uint32_t id, const uint8_t *v, uint32_t len) {
    // The raw marker needs its own test because value_number parses decimal text and the byte 0xFF
    // holds no digit. The text "255" also gives 255 and takes the same branch below, while "16\n"
    // prints 0x00000010.
    uint32_t n = single_ff(v, len) ? 255 : attr::value_number(v, len);
    if (n == 255 && id != OBJ_ATTR_VALUE_LEN)
        std::fputs("Not Defined\n", fp);
    else
        std::fprintf(fp, "0x%08x\n", n);
}

void put_hex_line(FILE *fp, const uint8_t *v, uint32_t len) {
    attr::fput_hex(fp, v, len);
    std::fputc('\n', fp);
}

void put_text_line(FILE *fp, const uint8_t *v, uint32_t len) {
    attr::fput_text(fp, v, len);
    std::fputc('\n', fp);
}

void put_check_value_line(FILE *fp, const uint8_t *v, uint32_t len) {
    if (single_ff(v, len))
        std::fputs("Not Defined\n", fp);
    else
        put_hex_line(fp, v, len);
}

// Here the value is two raw bytes rather than decimal text, the manage value first and the use
// value second. The bytes 02 FF print 0x00000002 and then "Not Defined".
StatusCode put_m_values(FILE *fp, const uint8_t *v, uint32_t len) {
    const char *names[2] = {"OBJ_ATTR_M_VALUE", "OBJ_ATTR_USE_KEY_MVALUE"};
    const char *missing[2] = {"Failed to copy manage key attribute.",
                              "Failed to copy use key attribute."};
    for (uint32_t i = 0; i < 2; ++i) {
        // The length is checked before each byte, so a one-byte value still gets its first line
        // printed before the call fails.
        if (len <= i) {
            std::printf("%s", missing[i]);
            return ZYM2_HSM_UNCLASSIFIED;
        }
        std::fprintf(fp, "%s\n", names[i]);
        if (v[i] == 0xFF)
            std::fputs("Not Defined\n", fp);
        else
            std::fprintf(fp, "0x%08x\n", v[i]);
    }
    return ZYM2_SUCCESS;
}

void put_ext_attr1(FILE *fp, const uint8_t *v, uint32_t len) {
    std::fprintf(fp, "%s : ", attr_type_to_name(OBJ_EXT_ATTR1));
    put_hex_line(fp, v, len);
    // The 64-bit value is stored big-endian, so bits 0 and 1 sit in its last byte, whatever the
    // length. An empty value counts as 0; a last byte of 03 shows both flags as 1.
    uint8_t last = len ? v[len - 1] : 0;
    std::fprintf(fp, "\tParking  [0]       : %u\n", last & 1u);
    std::fprintf(fp, "\tParkable [1]       : %u\n", (last >> 1) & 1u);
    std::fputs("\tReserved [63..2]   : 0\n", fp);
}

// Calls fn for up to `count` entries behind a 12-byte template header, until
// fn returns false; an entry that does not fit in `size` ends the walk with
// "Invalid attribute size".
template <typename Fn>
void for_each_listed(const uint8_t *tmpl, uint32_t size, uint32_t count, Fn fn) {
    TemplateCursor cur(tmpl, size, ZYM2_TEMPLATE_HEADER_SIZE);
    AttrEntry e;
    // The count is only an upper limit. If it promises more entries than the buffer holds, the
    // cursor reports kEnd and the walk stops without a message.
    for (uint32_t i = 0; i < count; ++i) {
        Walk step = cur.next(&e);
        if (step == Walk::kEnd) return;
        if (step == Walk::kMalformed) {
            std::printf("Invalid attribute size");
            return;
        }
        if (!fn(e)) return;
    }
}

// How a value is written.
enum class PrintForm {
    kText,
    kHex,
    kCheckValue,
    kNumber,
    kMValues,
    kTemplate,
    kAll,
    kExtAttr1,
    // Writes nothing, not even the name, and still counts as success.
    kNone
};

// How an attribute is written on its own (dumpAttribute_utils) and inside
// a key's whole attribute list; other ids: a number, and a check value.
struct FormRow {
    uint32_t id;
    PrintForm alone;
    PrintForm in_list;
};

// The two columns differ where a value looks different inside the whole list, or where the single
// form must not be used there. OBJ_ATTR_ALL is kCheckValue in a list, which keeps put_all from
// calling itself through put_value.
constexpr FormRow kForms[] = {
    {OBJ_ATTR_LABEL, PrintForm::kText, PrintForm::kText},
    {OBJ_ATTR_ID, PrintForm::kText, PrintForm::kText},
    {OBJ_ATTR_MODULUS, PrintForm::kHex, PrintForm::kHex},
    {OBJ_ATTR_PRIME, PrintForm::kHex, PrintForm::kCheckValue},
    {OBJ_ATTR_SUBPRIME, PrintForm::kHex, PrintForm::kCheckValue},
    {OBJ_ATTR_BASE, PrintForm::kHex, PrintForm::kCheckValue},
    {OBJ_ATTR_PUBLIC_EXPONENT, PrintForm::kCheckValue, PrintForm::kCheckValue},
    {OBJ_ATTR_KCV, PrintForm::kCheckValue, PrintForm::kCheckValue},
    {OBJ_ATTR_EKCV, PrintForm::kCheckValue, PrintForm::kCheckValue},
    {OBJ_ATTR_CMAC_KCV, PrintForm::kCheckValue, PrintForm::kCheckValue},
    {OBJ_ATTR_VALUE_LEN, PrintForm::kNumber, PrintForm::kHex},
    {OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE, PrintForm::kMValues, PrintForm::kCheckValue},
    {OBJ_ATTR_WRAP_TEMPLATE, PrintForm::kTemplate, PrintForm::kTemplate},
    {OBJ_ATTR_UNWRAP_TEMPLATE, PrintForm::kTemplate, PrintForm::kTemplate},
    {OBJ_ATTR_ALL, PrintForm::kAll, PrintForm::kCheckValue},
    {OBJ_EXT_ATTR1, PrintForm::kNone, PrintForm::kExtAttr1},
};

PrintForm form_of(uint32_t id, bool in_list) {
    for (const FormRow &r : kForms)
        if (r.id == id) return in_list ? r.in_list : r.alone;
    return in_list ? PrintForm::kCheckValue : PrintForm::kNumber;
}

// Declared ahead because put_value and put_all call each other.
void put_all(FILE *fp, const uint8_t *v, uint32_t len);

StatusCode put_value(FILE *fp, PrintForm form, uint32_t id, const char *name, const uint8_t *v,
                     uint32_t len) {
    // The forms handled in the switch write their own headings or none, so they return before the
    // shared name line. The forms that break out get the name on one line and the value on the
    // next.
    switch (form) {
        case PrintForm::kMValues:
            return put_m_values(fp, v, len);
        case PrintForm::kTemplate:
            dumpTemplate(fp, name, v, len);
            return ZYM2_SUCCESS;
        case PrintForm::kAll:
            put_all(fp, v, len);
            return ZYM2_SUCCESS;
        case PrintForm::kExtAttr1:
            put_ext_attr1(fp, v, len);
            return ZYM2_SUCCESS;
        case PrintForm::kNone:
            return ZYM2_SUCCESS;
        default:
            break;
    }
    std::fprintf(fp, "%s\n", name);
    if (form == PrintForm::kText)
        put_text_line(fp, v, len);
    else if (form == PrintForm::kHex)
        put_hex_line(fp, v, len);
    else if (form == PrintForm::kCheckValue)
        put_check_value_line(fp, v, len);
    else
        put_number_line(fp, id, v, len);
    return ZYM2_SUCCESS;
}

// OBJ_ATTR_ALL: a header-prefixed template holding every attribute of a key.
void put_all(FILE *fp, const uint8_t *v, uint32_t len) {
    if (len < ZYM2_TEMPLATE_HEADER_SIZE) {
        std::printf("Invalid attribute size");
        return;
    }
    // The entry count is the second 32-bit word of the header; the length check above makes it
    // readable.
    uint32_t count = get_be32(v + 4);
    std::printf("\nAttribute size: %d, count: %d\n", static_cast<int32_t>(len),
                static_cast<int32_t>(count));
    // A count with its top bit set, printed above as a negative number, lists nothing.
    if (count & 0x80000000U) return;
    for_each_listed(v, len, count, [fp](const AttrEntry &e) {
        // The status can be dropped: kMValues is the one form that can fail, and form_of never
        // returns it for a list.
        put_value(fp, form_of(e.id, true), e.id, attr_type_to_name(e.id), e.value, e.len);
        return true;
    });
}

}  // namespace

extern "C" StatusCode dumpAttribute_utils(FILE *fp, const uint8_t *value, uint32_t len,
                                          const char *name) {
    if (!name || !*name || !value) {
        std::printf("Invalid buffers");
        return ZYM2_ERR_INVALID_ARGS;
    }
    // Bad arguments are reported even without an output file; with good ones, a null file means
    // there is nothing to write.
    if (!fp) return ZYM2_SUCCESS;
    uint32_t id = attr_name_to_type(name);
    return put_value(fp, form_of(id, false), id, name, value, len);
}

extern "C" void dumpTemplate(FILE *fp, const char *title, const uint8_t *tmpl, uint32_t size) {
    if (!fp) return;
    std::fprintf(fp, "\n\n%s\n\n", title ? title : "");
    if (!tmpl || size < ZYM2_TEMPLATE_HEADER_SIZE) return;
    uint32_t count = get_be32(tmpl + 4);
    // At least one entry header must follow the template header, 12 + 8 = 20 bytes. A shorter
    // template, or a count of 0, leaves just the title.
    if (count == 0 || size < ZYM2_TEMPLATE_HEADER_SIZE + ZYM2_ATTR_ENTRY_HEADER_SIZE) return;
    for_each_listed(tmpl, size, count, [fp](const AttrEntry &e) {
        // An empty value ends the listing here, so entries after it are not printed. Values are
        // shown as numbers whatever their id, which means a template nested in this one is not
        // opened.
        if (e.len == 0) return false;
        std::fprintf(fp, "%s\n", attr_type_to_name(e.id));
        put_number_line(fp, e.id, e.value, e.len);
        return true;
    });
    std::fputs("\n\n", fp);
}
