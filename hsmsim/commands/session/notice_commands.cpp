// The daemon's critical login notice (class 18): sent plain on the
// management connection after a cluster login that left the cluster
// inconsistent. The node answers nothing; what it was told (the operation's
// opcode and the per-node statuses) is observed for tests to read.
#include <cstring>
#include <sstream>

#include "command_table.h"

namespace hsmsim {

namespace {

constexpr uint8_t kCriticalNotice = 18;
constexpr size_t kNoticeLen = 280, kNodesAt = 24, kNodes = 32;

// The notice's fields are in the sender's byte order (little-endian here).
int32_t host32(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void critical_notice(CommandCtx &ctx, const Request &req, Answer &a) {
    a.none = true;
    const Bytes &d = req.data;
    if (d.size() != kNoticeLen) {
        ctx.violation = "critical notice of " + std::to_string(d.size()) + " bytes, not 280";
        return;
    }
    uint16_t opcode;
    std::memcpy(&opcode, d.data(), sizeof opcode);
    std::ostringstream note;
    note << "critical notice: opcode " << opcode;
    for (size_t i = 0; i < kNodes; ++i) {
        const uint8_t *e = d.data() + kNodesAt + 8 * i;
        const int32_t node = host32(e);
        if (node == -1) continue;
        note << ", node " << node << " 0x" << std::hex << static_cast<uint32_t>(host32(e + 4))
             << std::dec;
    }
    ctx.acted = note.str();
}

constexpr CommandRow kNoticeRows[] = {
    {.msg_type = kCriticalNotice,
     .opcode = kAnyOpcode,
     .via = Via::Plain,
     .stages = kAfterRegister,
     .flags = kOnlyManagement,
     .step = Step::AnyRequest,
     .handler = &critical_notice},
};

}  // namespace

CommandSpan notice_commands() {
    return {kNoticeRows, sizeof kNoticeRows / sizeof kNoticeRows[0]};
}

}  // namespace hsmsim
