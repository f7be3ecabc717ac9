// Lookup over every command table of the simulated HSM. The list below is
// the one place a new table joins.
#include "command_table.h"

namespace hsmsim {

namespace {

CommandSpan (*const kTables[])() = {
    &handshake_commands,
    &info_commands,
};

}  // namespace

const CommandRow *find_command(uint8_t msg_type, uint16_t opcode, Via via) {
    for (auto table : kTables) {
        CommandSpan span = table();
        for (size_t i = 0; i < span.count; ++i) {
            const CommandRow &r = span.rows[i];
            if (r.msg_type == msg_type && r.via == via &&
                (r.opcode == kAnyOpcode || r.opcode == opcode))
                return &r;
        }
    }
    return nullptr;
}

}  // namespace hsmsim
