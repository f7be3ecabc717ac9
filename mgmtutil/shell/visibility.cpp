// Visibility callbacks: whether a command is offered and matched in the
// current mode and the current server's state.
#include "cli_shell.h"
#include "server_table.h"
#include "sessions.h"

namespace amberw {

namespace {

enum class ServerState { Global, Disconnected, Limited, E2e, Other };

ServerState current_state() {
    ServerConn *s = current_server();
    if (!in_server_mode() || !s) return ServerState::Global;
    if (!s->connected) return ServerState::Disconnected;
    if (s->limited_mode) return ServerState::Limited;
    if (server_uses_e2e(s)) return ServerState::E2e;
    return ServerState::Other;
}

constexpr CmdVisibility kOn = CmdVisibility::Offered;
constexpr CmdVisibility kOff = CmdVisibility::Hidden;
constexpr CmdVisibility kDown = CmdVisibility::Disconnected;

// One row of answers by state: global, disconnected, limited, E2E, other.
struct VisRow {
    CmdVisibility by_state[5];
};

CmdVisibility answer(const VisRow &row) {
    return row.by_state[static_cast<int>(current_state())];
}

bool some_server_limited_or_none() {
    bool any = false;
    for (int i = 0; i < kMaxServers; ++i) {
        ServerConn *s = kst_servers[i];
        if (!s || !s->connected) continue;
        if (s->limited_mode) return true;
        any = true;
    }
    return !any;
}

}  // namespace

CmdVisibility show_check() {
    return answer({{kOn, kDown, kOn, kOn, kOff}});
}

CmdVisibility show_check_generic() {
    return answer({{kOn, kDown, kOn, kOn, kOn}});
}

CmdVisibility show_check_unencrypted() {
    if (current_state() == ServerState::Global) return some_server_limited_or_none() ? kOff : kOn;
    return answer({{kOn, kDown, kOff, kOn, kOn}});
}

// A limited server that also runs end to end hides these as E2E does.
CmdVisibility show_check_sessions() {
    ServerConn *s = current_server();
    if (current_state() == ServerState::Limited && server_uses_e2e(s)) return kOff;
    return answer({{kOn, kDown, kOn, kOff, kOn}});
}

CmdVisibility show_check_zeroize() {
    return show_check_sessions();
}

CmdVisibility show_check_inithsm() {
    return show_check_sessions();
}

CmdVisibility show_check_e2e() {
    return show_check_sessions();
}

CmdVisibility show_check_setnodeid() {
    return answer({{kOff, kDown, kOn, kOff, kOff}});
}

// Connection state is not consulted: only a failed restore hides it.
CmdVisibility show_recon() {
    ServerConn *s = current_server();
    if (current_state() == ServerState::Global) return kOff;
    return s->restore_failed ? kOff : kOn;
}

}  // namespace amberw
