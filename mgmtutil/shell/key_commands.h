// The key command family's functions beside its handlers: copying a key
// between two servers, storing the fixed key on every server, and turning
// a typed attribute value into the bytes the HSM takes. Shell thread.
#ifndef AMBERW_KEY_COMMANDS_H
#define AMBERW_KEY_COMMANDS_H

#include <cstdint>
#include <cstdio>

#include "libcommand.h"
#include "server_conn.h"
#include "server_table.h"

namespace amberw {

constexpr uint32_t kSyncBufferSize = 6000;

// Copies the key from the source to the target as a masked object with its
// users; the status (-1 missing server, -3 no memory).
int key_sync_by_node(ServerConn *source, ServerConn *target, uint64_t key);
// Every connected server in turn with Retry/Ignore/Abort; the status of the
// last server run.
int store_fixed_key_on_all_nodes(const char *file, uint8_t primary, int encrypted,
                                 const char *signature);
// The value of `text` for the attribute in a new buffer (free()) and its
// length; a status and the message of the refusal otherwise.
int getAttributeValue(uint32_t attr, const char *text, uint8_t **value, uint32_t *len);

namespace keycmd {

// Argument readers of the family's handlers: the value at the index, or
// 0 / null when it was not given.
inline uint32_t u32(ParsedCommand *cmd, int index) {
    uint32_t v = 0;
    return libcommand_uint32val(cmd, index, &v) == 0 ? v : 0;
}
inline uint64_t u64(ParsedCommand *cmd, int index) {
    uint64_t v = 0;
    return libcommand_uint64val(cmd, index, &v) == 0 ? v : 0;
}
inline const char *str(ParsedCommand *cmd, int index) {
    return libcommand_is_value_set(cmd, index) ? libcommand_string(cmd, index) : nullptr;
}

// Every present server in id order: a disconnected one prints the line
// (a "%d(%s)" format), a connected one is visited; a visit that answers
// false ends the walk.
template <typename Visit>
void each_server(const char *not_connected, Visit visit) {
    for (int id = 0; id < kMaxServers; ++id) {
        ServerConn *s = get_server_by_id(static_cast<uint32_t>(id));
        if (!s) continue;
        if (!s->connected)
            std::printf(not_connected, s->id, s->config->hostname);
        else if (!visit(s))
            return;
    }
}

}  // namespace keycmd

}  // namespace amberw

#endif
