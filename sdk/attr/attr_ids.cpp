// Attribute ids and their names: the lookup in both directions and the
// printed list of settable attributes. Constant tables; any thread.
#include <cstdio>
#include <cstring>

#include "zym2_attributes.h"

namespace {

// Maps attribute names to ids and back, and prints a list of attributes for people to read. Both
// lookups scan one constant table from the top and return the first match: attr_name_to_type
// honours the row's flag, attr_type_to_name ignores it. The mapping is therefore not symmetric,
// since some ids have a printable name that is refused as input. The printed list comes from a
// second table with its own order and number format, so a change to one table does not reach the
// other.
struct AttrName {
    uint32_t id;
    // Compared literally with the text found in attribute files, so changing a spelling here
    // changes which files are accepted.
    const char *name;
    bool by_name;  // accepted in files and by attr_name_to_type
};

// A row with false can still be printed but not entered: OBJ_ATTR_VALUE and the private key parts
// such as OBJ_ATTR_PRIVATE_EXPONENT and OBJ_ATTR_PRIME_1 are examples. A new attribute that files
// may use needs true here and, unless its value is a short integer, a case in copy_attr_value. Row
// order matters only if two rows share an id or a name, because the first one wins.
constexpr AttrName kAttrNames[] = {
    {OBJ_ATTR_CLASS, "OBJ_ATTR_CLASS", true},
    {OBJ_ATTR_TOKEN, "OBJ_ATTR_TOKEN", true},
    {OBJ_ATTR_PRIVATE, "OBJ_ATTR_PRIVATE", true},
    {OBJ_ATTR_LABEL, "OBJ_ATTR_LABEL", true},
    {OBJ_ATTR_APPLICATION, "OBJ_ATTR_APPLICATION", false},
    {OBJ_ATTR_VALUE, "OBJ_ATTR_VALUE", false},
    {OBJ_ATTR_CERTIFICATE_TYPE, "OBJ_ATTR_CERTIFICATE_TYPE", false},
    {OBJ_ATTR_ISSUER, "OBJ_ATTR_ISSUER", false},
    {OBJ_ATTR_SERIAL_NUMBER, "OBJ_ATTR_SERIAL_NUMBER", false},
    {OBJ_ATTR_TRUSTED, "OBJ_ATTR_TRUSTED", true},
    {OBJ_ATTR_KEY_TYPE, "OBJ_ATTR_KEY_TYPE", true},
    {OBJ_ATTR_SUBJECT, "OBJ_ATTR_SUBJECT", false},
    {OBJ_ATTR_ID, "OBJ_ATTR_ID", true},
    {OBJ_ATTR_SENSITIVE, "OBJ_ATTR_SENSITIVE", true},
    {OBJ_ATTR_ENCRYPT, "OBJ_ATTR_ENCRYPT", true},
    {OBJ_ATTR_DECRYPT, "OBJ_ATTR_DECRYPT", true},
    {OBJ_ATTR_WRAP, "OBJ_ATTR_WRAP", true},
    {OBJ_ATTR_UNWRAP, "OBJ_ATTR_UNWRAP", true},
    {OBJ_ATTR_SIGN, "OBJ_ATTR_SIGN", true},
    {OBJ_ATTR_SIGN_RECOVER, "OBJ_ATTR_SIGN_RECOVER", true},
    {OBJ_ATTR_VERIFY, "OBJ_ATTR_VERIFY", true},
    {OBJ_ATTR_VERIFY_RECOVER, "OBJ_ATTR_VERIFY_RECOVER", true},
    {OBJ_ATTR_DERIVE, "OBJ_ATTR_DERIVE", true},
    {OBJ_ATTR_START_DATE, "OBJ_ATTR_START_DATE", false},
    {OBJ_ATTR_END_DATE, "OBJ_ATTR_END_DATE", false},
    {OBJ_ATTR_MODULUS, "OBJ_ATTR_MODULUS", true},
    {OBJ_ATTR_MODULUS_BITS, "OBJ_ATTR_MODULUS_BITS", true},
    {OBJ_ATTR_PUBLIC_EXPONENT, "OBJ_ATTR_PUBLIC_EXPONENT", true},
    {OBJ_ATTR_PRIVATE_EXPONENT, "OBJ_ATTR_PRIVATE_EXPONENT", false},
    {OBJ_ATTR_PRIME_1, "OBJ_ATTR_PRIME_1", false},
    {OBJ_ATTR_PRIME_2, "OBJ_ATTR_PRIME_2", false},
    {OBJ_ATTR_EXPONENT_1, "OBJ_ATTR_EXPONENT_1", false},
    {OBJ_ATTR_EXPONENT_2, "OBJ_ATTR_EXPONENT_2", false},
    {OBJ_ATTR_COEFFICIENT, "OBJ_ATTR_COEFFICIENT", false},
    {OBJ_ATTR_PRIME, "OBJ_ATTR_PRIME", true},
    {OBJ_ATTR_SUBPRIME, "OBJ_ATTR_SUBPRIME", true},
    {OBJ_ATTR_BASE, "OBJ_ATTR_BASE", true},
    {OBJ_ATTR_PRIME_BITS, "OBJ_ATTR_PRIME_BITS", true},
    {OBJ_ATTR_VALUE_BITS, "OBJ_ATTR_VALUE_BITS", false},
    {OBJ_ATTR_VALUE_LEN, "OBJ_ATTR_VALUE_LEN", true},
    {OBJ_ATTR_EXTRACTABLE, "OBJ_ATTR_EXTRACTABLE", true},
    {OBJ_ATTR_LOCAL, "OBJ_ATTR_LOCAL", true},
    {OBJ_ATTR_NEVER_EXTRACTABLE, "OBJ_ATTR_NEVER_EXTRACTABLE", true},
    {OBJ_ATTR_ALWAYS_SENSITIVE, "OBJ_ATTR_ALWAYS_SENSITIVE", true},
    {OBJ_ATTR_KEY_GEN_MECH, "OBJ_ATTR_KEY_GEN_MECH", true},
    {OBJ_ATTR_MODIFIABLE, "OBJ_ATTR_MODIFIABLE", true},
    {OBJ_ATTR_ACCESS, "OBJ_ATTR_ACCESS", true},
    {OBJ_ATTR_DESTROYABLE, "OBJ_ATTR_DESTROYABLE", true},
    {OBJ_ATTR_KCV, "OBJ_ATTR_KCV", true},
    {OBJ_ATTR_ALL, "OBJ_ATTR_ALL", true},
    {OBJ_ATTR_ALWAYS_AUTHENTICATE, "OBJ_ATTR_ALWAYS_AUTHENTICATE", true},
    {OBJ_ATTR_WRAP_WITH_TRUSTED, "OBJ_ATTR_WRAP_WITH_TRUSTED", true},
    {AWPAY_OBJ_ATTR_KEY_USAGE, "AWPAY_OBJ_ATTR_KEY_USAGE", true},
    {AWPAY_OBJ_ATTR_KEY_MODE_OF_USE, "AWPAY_OBJ_ATTR_KEY_MODE_OF_USE", true},
    {AWPAY_OBJ_ATTR_KEY_VERSION, "AWPAY_OBJ_ATTR_KEY_VERSION", true},
    {AWPAY_OBJ_ATTR_KEY_EXPORTABILITY, "AWPAY_OBJ_ATTR_KEY_EXPORTABILITY", true},
    {AWPAY_OBJ_ATTR_HMAC_TYPE, "AWPAY_OBJ_ATTR_HMAC_TYPE", true},
    {AWPAY_OBJ_ATTR_IK_KSN, "AWPAY_OBJ_ATTR_IK_KSN", true},
    {AWPAY_OBJ_ATTR_BDK_TYPE, "AWPAY_OBJ_ATTR_BDK_TYPE", true},
    {OBJ_EXT_ATTR1, "OBJ_EXT_ATTR1", true},
    {OBJ_ATTR_EKCV, "OBJ_ATTR_EKCV", true},
    {OBJ_ATTR_SECURE_MACHINE_ONLY, "OBJ_ATTR_SECURE_MACHINE_ONLY", true},
    {OBJ_ATTR_WRAP_TEMPLATE, "OBJ_ATTR_WRAP_TEMPLATE", true},
    {OBJ_ATTR_UNWRAP_TEMPLATE, "OBJ_ATTR_UNWRAP_TEMPLATE", true},
    {OBJ_ATTR_VENDOR_DEFINED, "OBJ_ATTR_VENDOR_DEFINED", true},
    {OBJ_ATTR_SPLITTABLE, "OBJ_ATTR_SPLITTABLE", true},
    {OBJ_ATTR_IS_SPLIT, "OBJ_ATTR_IS_SPLIT", true},
    {OBJ_ATTR_AUTH_FACTOR, "OBJ_ATTR_AUTH_FACTOR", true},
    {OBJ_ATTR_CMAC_KCV, "OBJ_ATTR_CMAC_KCV", true},
    {OBJ_ATTR_M_VALUE, "OBJ_ATTR_M_VALUE", true},
    {OBJ_ATTR_USE_KEY_MVALUE, "OBJ_ATTR_USE_KEY_MVALUE", true},
    {OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE, "OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE",
     true},
};

// The settable attributes in the order Zym2ListAttributes prints them;
// `as_unsigned` rows print their id with %u, the others with %d.
struct ListedAttr {
    // Text for display, held apart from the name in kAttrNames because the two may differ: the row
    // for OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE is printed without the word VOLATILE.
    const char *name;
    uint32_t id;
    // Makes a visible difference only for ids with the top bit set: 0x80000001 prints as
    // 2147483649 when true and as -2147483647 when false.
    bool as_unsigned;
};

// Row order is output order, so moving or inserting a row changes what users see. The list is
// narrower than the set of names accepted in files: OBJ_ATTR_ACCESS and the AWPAY rows, for
// instance, are accepted by name but not listed.
constexpr ListedAttr kListed[] = {
    {"OBJ_ATTR_CLASS", OBJ_ATTR_CLASS, false},
    {"OBJ_ATTR_TOKEN", OBJ_ATTR_TOKEN, false},
    {"OBJ_ATTR_PRIVATE", OBJ_ATTR_PRIVATE, false},
    {"OBJ_ATTR_LABEL", OBJ_ATTR_LABEL, false},
    {"OBJ_ATTR_TRUSTED", OBJ_ATTR_TRUSTED, false},
    {"OBJ_ATTR_KEY_TYPE", OBJ_ATTR_KEY_TYPE, false},
    {"OBJ_ATTR_ID", OBJ_ATTR_ID, false},
    {"OBJ_ATTR_SENSITIVE", OBJ_ATTR_SENSITIVE, false},
    {"OBJ_ATTR_ENCRYPT", OBJ_ATTR_ENCRYPT, false},
    {"OBJ_ATTR_DECRYPT", OBJ_ATTR_DECRYPT, false},
    {"OBJ_ATTR_WRAP", OBJ_ATTR_WRAP, false},
    {"OBJ_ATTR_UNWRAP", OBJ_ATTR_UNWRAP, false},
    {"OBJ_ATTR_SIGN", OBJ_ATTR_SIGN, false},
    {"OBJ_ATTR_VERIFY", OBJ_ATTR_VERIFY, false},
    {"OBJ_ATTR_DERIVE", OBJ_ATTR_DERIVE, false},
    {"OBJ_ATTR_LOCAL", OBJ_ATTR_LOCAL, false},
    {"OBJ_ATTR_MODULUS", OBJ_ATTR_MODULUS, false},
    {"OBJ_ATTR_MODULUS_BITS", OBJ_ATTR_MODULUS_BITS, false},
    {"OBJ_ATTR_PUBLIC_EXPONENT", OBJ_ATTR_PUBLIC_EXPONENT, false},
    {"OBJ_ATTR_VALUE_LEN", OBJ_ATTR_VALUE_LEN, false},
    {"OBJ_ATTR_EXTRACTABLE", OBJ_ATTR_EXTRACTABLE, false},
    {"OBJ_ATTR_NEVER_EXTRACTABLE", OBJ_ATTR_NEVER_EXTRACTABLE, false},
    {"OBJ_ATTR_ALWAYS_SENSITIVE", OBJ_ATTR_ALWAYS_SENSITIVE, false},
    {"OBJ_ATTR_KEY_GEN_MECH", OBJ_ATTR_KEY_GEN_MECH, false},
    {"OBJ_ATTR_MODIFIABLE", OBJ_ATTR_MODIFIABLE, false},
    {"OBJ_ATTR_DESTROYABLE", OBJ_ATTR_DESTROYABLE, false},
    {"OBJ_ATTR_KCV", OBJ_ATTR_KCV, false},
    {"OBJ_ATTR_WRAP_WITH_TRUSTED", OBJ_ATTR_WRAP_WITH_TRUSTED, false},
    {"OBJ_ATTR_EKCV", OBJ_ATTR_EKCV, false},
    {"OBJ_ATTR_WRAP_TEMPLATE", OBJ_ATTR_WRAP_TEMPLATE, false},
    {"OBJ_ATTR_UNWRAP_TEMPLATE", OBJ_ATTR_UNWRAP_TEMPLATE, false},
    {"OBJ_ATTR_M_VALUE", OBJ_ATTR_M_VALUE, true},
    {"OBJ_ATTR_USE_KEY_MVALUE", OBJ_ATTR_USE_KEY_MVALUE, true},
    {"OBJ_ATTR_PRIME", OBJ_ATTR_PRIME, true},
    {"OBJ_ATTR_SUBPRIME", OBJ_ATTR_SUBPRIME, true},
    {"OBJ_ATTR_BASE", OBJ_ATTR_BASE, true},
    {"OBJ_ATTR_MANAGE_KEY_USE_KEY_MVALUE", OBJ_ATTR_VOLATILE_MANAGE_KEY_USE_KEY_MVALUE, true},
    {"OBJ_ATTR_SPLITTABLE", OBJ_ATTR_SPLITTABLE, true},
    {"OBJ_ATTR_IS_SPLIT", OBJ_ATTR_IS_SPLIT, true},
    {"OBJ_ATTR_AUTH_FACTOR", OBJ_ATTR_AUTH_FACTOR, true},
    {"OBJ_ATTR_CMAC_KCV", OBJ_ATTR_CMAC_KCV, true},
    {"OBJ_ATTR_ALWAYS_AUTHENTICATE", OBJ_ATTR_ALWAYS_AUTHENTICATE, true},
    {"OBJ_ATTR_SECURE_MACHINE_ONLY", OBJ_ATTR_SECURE_MACHINE_ONLY, false},
    {"OBJ_ATTR_SIGN_RECOVER", OBJ_ATTR_SIGN_RECOVER, false},
    {"OBJ_ATTR_VERIFY_RECOVER", OBJ_ATTR_VERIFY_RECOVER, false},
    {"OBJ_EXT_ATTR1", OBJ_EXT_ATTR1, false},
    {"OBJ_ATTR_ALL", OBJ_ATTR_ALL, false},
};

}  // namespace

// The match is exact and case-sensitive, with no trimming or prefix handling. Null, an unknown
// name and a name whose row is not open to input all give ZYM2_ATTR_UNKNOWN_NAME, so a caller
// cannot tell them apart. The attribute file reader stops at that value.
extern "C" uint32_t attr_name_to_type(const char *name) {
    if (!name) return ZYM2_ATTR_UNKNOWN_NAME;
    for (const AttrName &a : kAttrNames)
        if (a.by_name && std::strcmp(a.name, name) == 0) return a.id;
    return ZYM2_ATTR_UNKNOWN_NAME;
}

// Never returns null: an unknown id yields a fixed text. The result points to constant storage, so
// it stays valid for the life of the program and must not be freed or changed.
extern "C" const char *attr_type_to_name(uint32_t id) {
    // The by_name flag is left out on purpose of display, so ids that cannot be entered by name
    // still get their proper name.
    for (const AttrName &a : kAttrNames)
        if (a.id == id) return a.name;
    // The returned text is the same for each unknown id, so the number itself goes to standard
    // output, padded to at least four hex digits: 0xabc prints as 0x0abc. A caller that is
    // composing a line of output will find this line in the middle of it.
    std::printf("0x%04x\n", id);
    return "INVALID_ATTRIBUTE";
}

// Writes straight to standard output and takes its rows only from kListed. The name column is 32
// wide and left-aligned; a longer name is not cut but pushes its equals sign to the right, as the
// 34 characters of OBJ_ATTR_MANAGE_KEY_USE_KEY_MVALUE do by two columns.
extern "C" void Zym2ListAttributes(void) {
    std::printf("\n");
    for (const ListedAttr &a : kListed) {
        // The format and the argument type must change together: %u takes the id as stored, while
        // %d needs the cast to a signed value.
        if (a.as_unsigned)
            std::printf("\n      %-32s = %u", a.name, a.id);
        else
            std::printf("\n      %-32s = %d", a.name, static_cast<int32_t>(a.id));
    }
    // Each row begins with its newline instead of ending with one, so this call finishes the last
    // row.
    std::printf("\n");
}
