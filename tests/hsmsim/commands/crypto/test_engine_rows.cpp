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

namespace {

// Rows of one request class match the word without its DMA bit too: the
// e2e record submit stays 0x300d of class 0xEEE0 in both modes, while the
// same word of class 1 is a TLS record; the TLS family is keyed by the
// major code, its minor flags free.
TEST(cryptoEngineRows, ClassRowsAndMajorCodes) {
    const hsmsim::CommandRow *submit = find_command('W', 0x300D, Via::E2e, 0xEEE0);
    ASSERT_NE(submit, nullptr);
    EXPECT_EQ(submit->req_class, 0xEEE0u);
    EXPECT_EQ(find_command('W', 0x308D, Via::E2e, 0xEEE0), submit);
    EXPECT_EQ(find_command('W', 0x308D, Via::Plain, 0xEEE0), submit);

    struct Case {
        uint16_t opcode, req_class, same_as_opcode;
    };
    const Case cases[] = {
        {0x300D, 1, 0x000D}, {0x308D, 1, 0x000D}, {0x208D, 1, 0x000D},  // records by kind
        {0x6005, 3, 0x0005}, {0x2085, 3, 0x0005}, {0x4003, 3, 0x0003},  // RSA exchange
        {0x700A, 1, 0x000A}, {0x008B, 1, 0x000B}, {0x408C, 1, 0x000C}, {0x2895, 1, 0x0015},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        const hsmsim::CommandRow *row = find_command('W', c.opcode, Via::E2e, c.req_class);
        ASSERT_NE(row, nullptr);
        EXPECT_NE(row, submit);
        EXPECT_EQ(row, find_command('W', c.same_as_opcode, Via::Plain, c.req_class));
    }
    // The majors belong to their classes: class 4 has no major 5, and the
    // RSA majors are not class 1's.
    EXPECT_EQ(find_command('W', 0x6005, Via::E2e, 4), nullptr);
    EXPECT_EQ(find_command('W', 0x2005, Via::E2e, 1), nullptr);
}

}  // namespace
