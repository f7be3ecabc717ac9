// Declared JSON fields: each key a reader knows is one row (name, type,
// range, setter), and one walker checks an object against its rows, so an
// unknown key, a wrong type or a value out of range is refused by name.
// Header-only; no state.
#ifndef HSMSIM_JSON_FIELDS_H
#define HSMSIM_JSON_FIELDS_H

#include <json-c/json.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace hsmsim {

enum class JType : uint8_t {
    Int,
    Bool,
    String,
    Object,
    Array,
    Class,  // a message class: a one-character string ("U") or 0..255
};

struct JValue {
    int64_t i = 0;
    bool b = false;
    std::string s;
    json_object *obj = nullptr;  // Object and Array
};

template <typename T>
struct JField {
    const char *name;
    JType type;
    int64_t min, max;  // Int only
    bool (*set)(T &out, const JValue &v, std::string *err);
};

inline const char *jtype_name(JType t) {
    switch (t) {
        case JType::Int:
            return "an integer";
        case JType::Bool:
            return "true or false";
        case JType::String:
            return "a string";
        case JType::Object:
            return "an object";
        case JType::Array:
            return "an array";
        case JType::Class:
            return "a one-character string or 0..255";
    }
    return "?";
}

inline bool jvalue_of(json_object *v, JType type, JValue *out) {
    switch (type) {
        case JType::Int:
            if (!json_object_is_type(v, json_type_int)) return false;
            out->i = json_object_get_int64(v);
            return true;
        case JType::Bool:
            if (!json_object_is_type(v, json_type_boolean)) return false;
            out->b = json_object_get_boolean(v);
            return true;
        case JType::String:
            if (!json_object_is_type(v, json_type_string)) return false;
            out->s = json_object_get_string(v);
            return true;
        case JType::Object:
        case JType::Array:
            out->obj = v;
            return json_object_is_type(v,
                                       type == JType::Object ? json_type_object : json_type_array);
        case JType::Class:
            if (json_object_is_type(v, json_type_string) && json_object_get_string_len(v) == 1) {
                out->i = static_cast<uint8_t>(json_object_get_string(v)[0]);
                return true;
            }
            out->i = json_object_get_int64(v);
            return json_object_is_type(v, json_type_int) && out->i >= 0 && out->i <= 255;
    }
    return false;
}

template <typename T>
struct MemberOf;
template <typename C, typename F>
struct MemberOf<F C::*> {
    using Class = C;
    using Field = F;
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {
    using Inner = U;
};

// Setter of a plain member `M` (string, bool, integer, milliseconds, an
// optional integer, or the JSON object itself); the walker has checked type
// and range already.
template <auto M>
bool set_member(typename MemberOf<decltype(M)>::Class &out, const JValue &v, std::string *) {
    using F = typename MemberOf<decltype(M)>::Field;
    if constexpr (std::is_same_v<F, std::string>)
        out.*M = v.s;
    else if constexpr (std::is_same_v<F, bool>)
        out.*M = v.b;
    else if constexpr (std::is_same_v<F, std::chrono::milliseconds>)
        out.*M = F(v.i);
    else if constexpr (std::is_same_v<F, json_object *>)
        out.*M = v.obj;
    else if constexpr (IsOptional<F>::value)
        out.*M = static_cast<typename IsOptional<F>::Inner>(v.i);
    else
        out.*M = static_cast<F>(v.i);
    return true;
}

// The same for member `M` of member `Outer`.
template <auto Outer, auto M>
bool set_nested(typename MemberOf<decltype(Outer)>::Class &out, const JValue &v, std::string *err) {
    return set_member<M>(out.*Outer, v, err);
}

// Hexadecimal text (two digits per byte, either case) and back.
inline bool hex_bytes(const std::string &hex, std::vector<uint8_t> *out) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}
inline std::string hex_text(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Applies every key of `obj` to `out` through its declared field. `where`
// names the object in messages.
template <typename T, size_t N>
bool read_fields(json_object *obj, const JField<T> (&fields)[N], T *out, const std::string &where,
                 std::string *err) {
    if (!json_object_is_type(obj, json_type_object)) {
        *err = where + ": expected an object";
        return false;
    }
    json_object_object_foreach(obj, key, val) {
        const JField<T> *f = nullptr;
        for (const JField<T> &candidate : fields)
            if (std::string(candidate.name) == key) f = &candidate;
        if (!f) {
            *err = where + ": unknown key \"" + key + "\"";
            return false;
        }
        JValue v;
        if (!jvalue_of(val, f->type, &v)) {
            *err = where + "." + key + ": expected " + jtype_name(f->type);
            return false;
        }
        if (f->type == JType::Int && (v.i < f->min || v.i > f->max)) {
            *err = where + "." + key + ": " + std::to_string(v.i) + " is outside " +
                   std::to_string(f->min) + ".." + std::to_string(f->max);
            return false;
        }
        std::string why;
        if (!f->set(*out, v, &why)) {
            *err = where + "." + key + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace hsmsim

#endif
