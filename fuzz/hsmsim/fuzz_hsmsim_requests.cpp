// Fuzz target: the first byte chooses a reader of the simulated HSM, the
// rest is its input: a plain request (class, opcode and handle, then the
// body) for the normaliser, whose inputs then go to the parser of that
// command; or a body straight to one parser; or a password block. Nothing
// may read outside its input, and what a reader accepts must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_bodies.h"
#include "password_block.h"
#include "request_view.h"

namespace {

using hsmsim::Bytes;

void check(bool ok) {
    if (!ok) std::abort();
}

// The parser a command's inputs go to.
void parse_body(uint8_t which, const Bytes &data) {
    std::string why;
    switch (which % 8) {
        case 0: {
            hsmsim::OpenSessionBody b;
            if (hsmsim::parse_open_session(data, &b, &why))
                check(b.nonce.size() >= 1 && b.nonce.size() <= 128 &&
                      data.size() == 48 + b.nonce.size());
            break;
        }
        case 1: {
            hsmsim::CloseSessionBody b;
            if (hsmsim::parse_close_session(data, &b, &why))
                check(!b.nonce.empty() && b.session < (1u << 30));
            break;
        }
        case 2: {
            uint32_t s = 0;
            if (hsmsim::parse_session_body(data, &s, &why)) check(data.size() == 20);
            break;
        }
        case 3: {
            hsmsim::PartitionSessionsBody b;
            if (hsmsim::parse_partition_sessions(data, &b, &why))
                check(!b.partition.empty() && b.partition.size() <= 15);
            break;
        }
        case 4: {
            hsmsim::LoginBody b;
            if (hsmsim::parse_login(data, &b, &why))
                check(!b.password.empty() &&
                      b.password.size() + b.factor.size() <= hsmsim::kLoginPasswordArea &&
                      b.user.size() <= 31);
            break;
        }
        case 5: {
            hsmsim::AuthorizeUserBody b;
            if (hsmsim::parse_authorize_user(data, &b, &why))
                check(hsmsim::kAuthorizeUserBodyLen + b.password.size() + b.signature.size() +
                              b.user_data.size() ==
                          data.size() &&
                      b.nonce.size() <= 128);
            break;
        }
        case 6: {
            hsmsim::PremasterBody b;
            if (hsmsim::parse_premaster(data, &b, &why)) check(b.length == 48);
            break;
        }
        default: {
            static const uint8_t pek[32] = {7};
            Bytes nonce(data.empty() ? 0 : data[0] % 129, 0x5A);
            std::string password;
            if (hsmsim::open_password_block(pek, data, 0x1234, nonce, &password, &why))
                check(password.size() >= hsmsim::kMinPassword &&
                      password.size() <= hsmsim::kMaxPassword);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t len) {
    if (len < 2) return 0;
    const uint8_t which = in[0];
    if (which < 0x80) {
        parse_body(which, Bytes(in + 1, in + len));
        return 0;
    }
    // A plain request: class, opcode (2 bytes), handle (4 bytes), body.
    if (len < 8) return 0;
    DaemonMsgHeader hdr{};
    hdr.msg_type = in[1];
    std::memcpy(&hdr.opcode, in + 2, 2);
    std::memcpy(&hdr.sess_handle, in + 4, 4);
    Bytes body(in + 8, in + len);
    hdr.in_len = static_cast<uint16_t>(body.size());
    hsmsim::RequestView view;
    Bytes data;
    std::string why;
    if (!hsmsim::normalise_plain(hdr, body, &view, &data, &why)) return 0;
    check(view.dlen == data.size() && data.size() <= body.size() &&
          hsmsim::message_class_of(view.req_class) == hdr.msg_type && view.session < (1u << 30));
    parse_body(which, data);
    return 0;
}
