// The request bodies of the session, login and context commands as the HSM
// reads them from a request's inputs laid end to end: one record and one
// parser per body. Pure functions; a parser refuses a body that does not
// have its command's exact layout and says why.
#ifndef HSMSIM_COMMAND_BODIES_H
#define HSMSIM_COMMAND_BODIES_H

#include <cstdint>
#include <string>

#include "wire.h"

namespace hsmsim {

// Open session (36, 261): the 36-byte body and the nonce element.
struct OpenSessionBody {
    uint32_t mode = 0;
    uint16_t type = 0;
    uint32_t app = 0;  // the application handle's application part
    uint8_t encrypt = 0;
    Bytes nonce;
};
bool parse_open_session(const Bytes &data, OpenSessionBody *out, std::string *why);

// Close session (38): a 20-byte body with a 4-byte nonce inline, or a zero
// nonce word and a nonce element behind the body.
struct CloseSessionBody {
    uint32_t session = 0;  // masked
    Bytes nonce;
};
bool parse_close_session(const Bytes &data, CloseSessionBody *out, std::string *why);

// The 20-byte body that only names a session (session info 39, logout 14).
bool parse_session_body(const Bytes &data, uint32_t *session, std::string *why);

// Close partition sessions (43): 36 bytes, the partition name at 20.
struct PartitionSessionsBody {
    uint32_t session = 0;
    std::string partition;
};
bool parse_partition_sessions(const Bytes &data, PartitionSessionsBody *out, std::string *why);

// Login (13): the 64-byte user command body, the password block, the
// second-factor block when flagged, zero padding and one trailing byte; 549
// bytes in all.
constexpr size_t kLoginDataLen = 549;
constexpr size_t kLoginPasswordArea = 484;
constexpr size_t kSecondFactorLen = 256;
struct LoginBody {
    uint32_t session = 0;
    uint32_t user_type = 0;  // as sent (a second-factor CU comes as 1 with the flag)
    std::string user;
    bool second_factor = false;  // flag 0x40 in byte 8
    Bytes password;              // the password block
    Bytes factor;                // the 256-byte block when flagged
    uint8_t trailing = 0;
};
bool parse_login(const Bytes &data, LoginBody *out, std::string *why);

// Authorize user (266): the 352-byte body, then the password block, the
// signature block and the user-data block.
constexpr size_t kAuthorizeUserBodyLen = 352;
struct AuthorizeUserBody {
    uint32_t session = 0;
    bool second_factor = false;  // 0x40 in byte 8
    bool alternate = false;      // 0x20 in byte 8
    bool option = false;         // 0x02 in byte 11
    uint64_t context = 0, key = 0;
    std::string user;
    Bytes nonce;  // the login nonce the request carries
    Bytes password, signature, user_data;
};
bool parse_authorize_user(const Bytes &data, AuthorizeUserBody *out, std::string *why);

// Pre-master secret ('Y' 4): 24 bytes, version at 20 and 21, length at 22.
struct PremasterBody {
    uint8_t major = 0, minor = 0;
    uint16_t length = 0;
};
bool parse_premaster(const Bytes &data, PremasterBody *out, std::string *why);

}  // namespace hsmsim

#endif
