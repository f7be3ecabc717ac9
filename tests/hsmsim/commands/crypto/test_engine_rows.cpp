// The crypto engine's rows: bit 7 of a 'W' or 'q' opcode word (the
// sender's DMA mode) does not change the row a request finds, and no other
// message class loses it.
#include <gtest/gtest.h>

#include "command_table.h"

namespace {

using hsmsim::find_command;
using hsmsim::Via;

TEST(cryptoEngineRows, TheDmaBitIsIgnored) {
    for (uint16_t op : {0x0002, 0x0302, 0x0804, 0x201E, 0x601E, 0x080E, 0x380E, 0x0470}) {
        SCOPED_TRACE(op);
        const hsmsim::CommandRow *row = find_command('W', op, Via::Plain);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(find_command('W', static_cast<uint16_t>(op | 0x80), Via::Plain), row);
        EXPECT_EQ(find_command('W', static_cast<uint16_t>(op | 0x80), Via::E2e), row);
    }
    const hsmsim::CommandRow *q = find_command('q', 0x0101, Via::Plain);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(find_command('q', 0x0181, Via::Plain), q);
    // A management opcode keeps its bit 7: 49 (sign) is not 177.
    EXPECT_NE(find_command('V', 49 | 0x80, Via::Plain), find_command('V', 49, Via::Plain));
}

}  // namespace
