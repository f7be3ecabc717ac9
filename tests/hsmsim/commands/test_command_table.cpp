// Command lookup by message class, opcode and request class: requests of
// classes 7 and 8 travel as 'W' like the crypto engine's and are told apart
// by their request class; a plain 148 reaches the administration row while
// the handshake's record keeps its own.
#include <gtest/gtest.h>

#include "command_table.h"

namespace {

using hsmsim::find_command;
using hsmsim::Via;

TEST(CommandTable, RowsOfARequestClassAnswerOnlyThatClass) {
    struct Row {
        const char *name;
        uint8_t msg_type;
        uint16_t opcode, req_class;
        bool found;
        uint32_t row_class;
    };
    const Row rows[] = {
        {"statistics and dump", 'W', 0, 8, true, 8},
        {"audit log information", 'W', 208, 7, true, 7},
        {"audit checkpoint", 'W', 213, 7, true, 7},
        {"partition list", 'W', 0, 0xFEFF, true, 0xFEFF},
        {"certificate rotation", 'X', 2, 9, true, 9},
        {"208 of another class", 'W', 208, 1, false, 0},
        {"class 8 with another opcode", 'W', 1, 8, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const hsmsim::CommandRow *row = find_command(r.msg_type, r.opcode, Via::Plain, r.req_class);
        ASSERT_EQ(row != nullptr, r.found);
        if (row) EXPECT_EQ(row->req_class, r.row_class);
    }
}

TEST(CommandTable, HandshakeRecordsAndPlainRequestsOfOneOpcodeKeepTheirRows) {
    const hsmsim::CommandRow *record = find_command('V', 148, Via::E2e, 0);
    const hsmsim::CommandRow *plain = find_command('V', 148, Via::Plain, 0);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(record, plain);
    EXPECT_EQ(record->step, hsmsim::Step::HsmInfo);
    EXPECT_EQ(plain->step, hsmsim::Step::AnyRequest);
    EXPECT_EQ(plain->req_class, hsmsim::kAnyClass);
}

}  // namespace
