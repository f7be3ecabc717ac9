// The table-driven option scanner: values and flags, once and repeatable,
// refused values (help, unseen, end with a status), unknown words with and
// without consuming the next word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "option_scan.h"
#include "readers.h"

namespace keytest {
namespace {

using namespace keyutil;

// The row callbacks get this struct as a void pointer and cast it back, so a scan over kRows must
// be given an Args. Its zero and empty defaults are what a case expects when an option is absent
// or refused.
struct Args {
    uint32_t type = 0;
    std::string label;
    int flags = 0;
    uint8_t min_srv = 0;
};

// A callback returns 1 to take a value and 0 to refuse it, and OnBad picks what a refusal does.
// -parkable has no callback, so only its seen mark can show that it was met.
const OptionRow kRows[] = {
    {"-t", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) { return readIntegerArg(v, &static_cast<Args *>(a)->type); },
     OnBad::kUnseen, 0},
    {"-l", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         static_cast<Args *>(a)->label = v;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-sess", OptKind::kFlag, Occurs::kRepeatable,
     [](void *a, const char *) {
         ++static_cast<Args *>(a)->flags;
         return 1;
     },
     OnBad::kHelp, 0},
    {"-parkable", OptKind::kFlag, Occurs::kOnce, nullptr, OnBad::kHelp, 0},
    {"-min_srv", OptKind::kValue, Occurs::kOnce,
     [](void *a, const char *v) {
         // Turns each result other than 1 into 0, so 33 becomes a plain refusal and the scan ends
         // with 0x1234.
         return readMinServersArg(v, &static_cast<Args *>(a)->min_srv) == 1 ? 1 : 0;
     },
     OnBad::kEnd, 0x1234},
};

struct Case {
    const char *name;
    std::vector<const char *> words;  // after the command word
    bool consume;
    bool help;
    bool ended;
    std::vector<const char *> seen;
    uint32_t type;
    std::string label;
    int flags;
};

// 4294967327 is 2^32 + 31, so a reader that wrapped would store 31 instead of leaving 0. With
// consume set, the second -parkable swallows -t, the 1 is then unknown itself, and type stays 0.
std::vector<Case> cases() {
    return {
        {"values_and_flags",
         {"-t", "31", "-l", "k", "-sess", "-sess"},
         false,
         false,
         false,
         {"-t", "-l", "-sess"},
         31,
         "k",
         2},
        {"h_sets_help_and_goes_on", {"-h", "-t", "16"}, false, true, false, {"-t"}, 16, "", 0},
        {"value_as_last_word", {"-l"}, false, true, false, {}, 0, "", 0},
        {"refused_value_left_unseen",
         {"-t", "4294967327", "-l", "x"},
         false,
         false,
         false,
         {"-l"},
         0,
         "x",
         0},
        {"unknown_word", {"-x", "-t", "31"}, false, true, false, {"-t"}, 31, "", 0},
        {"unknown_word_consumes_next", {"-x", "-t", "31"}, true, true, false, {}, 0, "", 0},
        {"second_once_value_is_unknown",
         {"-l", "a", "-l", "b"},
         false,
         true,
         false,
         {"-l"},
         0,
         "a",
         0},
        {"second_once_flag_is_unknown",
         {"-parkable", "-parkable", "-t", "1"},
         true,
         true,
         false,
         {"-parkable"},
         0,
         "",
         0},
        {"refusal_ends_with_status",
         {"-min_srv", "33", "-t", "31"},
         false,
         false,
         true,
         {},
         0,
         "",
         0},
    };
}

class OptionScan : public ::testing::TestWithParam<Case> {};

TEST_P(OptionScan, Words) {
    const Case &c = GetParam();
    std::vector<char *> argv{const_cast<char *>("Zym3Util"), const_cast<char *>("cmd")};
    // The case's words start at index 2, after the program and command words.
    for (const char *w : c.words) argv.push_back(const_cast<char *>(w));
    const OptionTable table = option_table(kRows, c.consume);
    Args args;
    ScanResult r = scan_options(table, static_cast<int>(argv.size()), argv.data(), &args);
    EXPECT_EQ(r.help, c.help);
    EXPECT_EQ(r.ended, c.ended);
    // A scan that did not end early must leave the status at 0.
    EXPECT_EQ(r.status, c.ended ? 0x1234u : 0u);
    // Goes through the whole table, not just the expected words, so an option wrongly marked as
    // seen fails too.
    for (const OptionRow &row : kRows) {
        bool want = false;
        for (const char *s : c.seen) want |= std::strcmp(s, row.word) == 0;
        EXPECT_EQ(option_seen(table, r, row.word), want) << row.word;
    }
    EXPECT_EQ(args.type, c.type);
    EXPECT_EQ(args.label, c.label);
    EXPECT_EQ(args.flags, c.flags);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OptionScan, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keytest
