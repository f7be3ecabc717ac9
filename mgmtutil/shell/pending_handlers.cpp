// Least form of the command families' handlers: each names its command
// and does nothing, so the grammar, help and completion are whole.
#include <cstdio>

#include "command_handlers.h"

namespace amberw {

namespace {

int not_available(const char *word) {
    std::printf("%s: not available yet\n", word);
    std::fflush(stdout);
    return 0;
}

}  // namespace

#define AW_PENDING(fn, word)        \
    int fn(ParsedCommand *) {       \
        return not_available(word); \
    }
AW_PENDING(getcert_end_cmd_func, "getCert")
AW_PENDING(getcertreq_end_cmd_func, "getCertReq")
AW_PENDING(storecert_end_cmd_func, "storeCert")
AW_PENDING(removecert_end_cmd_func, "removeCert")
AW_PENDING(set_m_val_end_cmd_func, "setMValue")
AW_PENDING(get_m_val_end_cmd_func, "getMValue")
AW_PENDING(gettoken_cmd_end_func, "getToken")
AW_PENDING(approvetoken_cmd_end_func, "approveToken")
AW_PENDING(deltoken_cmd_end_func, "delToken")
AW_PENDING(listtoken_cmd_end_func, "listTokens")
AW_PENDING(reg_mofn_pubkey_cmd_end_func, "registerMofnPubKey")
AW_PENDING(reg_quorum_pubkey_cmd_end_func, "registerQuorumPubKey")
AW_PENDING(gettokentimeout_cmd_end_func, "getTokenTimeout")
AW_PENDING(settokentimeout_cmd_end_func, "setTokenTimeout")
AW_PENDING(rotateCert_end_cmd_func, "rotateCert")
#undef AW_PENDING

}  // namespace amberw
