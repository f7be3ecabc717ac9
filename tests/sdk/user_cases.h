// The bodies of the user and token requests, written from their layout
// tables (offsets, values), for the tests that run the builders through
// the capturing hook.
#ifndef USER_CASES_H
#define USER_CASES_H

#include <cstring>
#include <string>

#include "capturing_hook.h"
#include "session_cases.h"
#include "zym2_user_attrs.h"
#include "zym2_users.h"

namespace users {

using cases::kMasked;
using cases::kSession;
using cases::mgmt;

constexpr StatusCode kBadInput = 0x4000021c;
constexpr StatusCode kBadParams = 129;
constexpr StatusCode kTooBig = 0x40000232;
constexpr StatusCode kLongName = 0x44400084;
constexpr StatusCode kMoreThanBuffer = 0x4000020e;
constexpr StatusCode kPartial = 0x30000081;

inline Bytes host32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// The 64-byte user command body.
inline Bytes user_body(uint8_t byte8, uint8_t byte11, uint32_t type, const std::string &name,
                       uint32_t second_len) {
    return Layout(64)
        .u8(8, byte8)
        .u8(11, byte11)
        .be32(12, kMasked)
        .be32(20, type)
        .be32(24, static_cast<uint32_t>(name.size()))
        .text(28, name)
        .be32(60, second_len);
}

inline Bytes partition_element(const std::string &name) {
    return Layout(84).be32(0, static_cast<uint32_t>(name.size())).text(4, name);
}

// An 80-byte token: id, service, node, key handle, user, validities.
inline Bytes token(uint16_t id, uint16_t service, uint32_t node, uint64_t key,
                   const std::string &user, uint64_t validity = 0, uint64_t validity2 = 0) {
    return Layout(80)
        .be16(0, id)
        .be16(2, service)
        .be32(4, node)
        .be64(8, key)
        .text(32, user)
        .be64(64, validity)
        .be64(72, validity2);
}

// A token list entry with its approvers.
inline Bytes token_entry(const Bytes &tok, uint16_t required,
                         const std::vector<std::string> &approvers) {
    Layout l(84 + 32 * approvers.size());
    l.put(0, tok).be16(80, static_cast<uint16_t>(approvers.size())).be16(82, required);
    for (size_t i = 0; i < approvers.size(); ++i) l.text(84 + 32 * i, approvers[i]);
    return l;
}

// The template that withdraws the crypto officer's management right: one
// attribute in 10 bytes.
inline Bytes one_attr_template() {
    uint8_t *t = nullptr;
    uint32_t len = 0;
    fill_disable_user_access_attribute_file(&t, &len);
    Bytes b(t, t + len);
    std::free(t);
    return b;
}

}  // namespace users

#endif
