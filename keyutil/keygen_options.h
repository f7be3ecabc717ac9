// The option model the key-creating commands share: one record per run
// holding the SDK's KeyGenArgs and what the options gave, option rows for
// the words common to the commands, the M-value rules in each command's
// form, and help blocks with printed pieces (M-value and template lines).
#ifndef KEYUTIL_KEYGEN_OPTIONS_H
#define KEYUTIL_KEYGEN_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "key_requests.h"
#include "option_scan.h"
#include "zym2_keygen.h"

namespace keyutil {

// What an M-value text that does not convert, or a value the validator
// refuses, does in a command.
enum class MValueForm : uint8_t {
    kEndQuietly,  // "Invalid value provided for ..." and status 0 (genSymKey, genPBEKey)
    kPair,        // the zt4k line, then ends or help per option, status 0x44400084
    kSplit,       // "Failed to read ..." and help; a validator refusal ends with 0
};
enum MValueOption : uint8_t { kMValue, kManageMValue, kUseMValue, kMValueOptionCount };

struct KeyGenOptions {
    KeyGenArgs rec;  // zeroed; the first attribute set is the new (public) key
    const char *command = "";
    MValueForm m_form = MValueForm::kEndQuietly;
    bool pair_ends[kMValueOptionCount] = {true, true, true};  // kPair: ends, else help
    char *label = nullptr;  // readArgAsString copies, freed with the record
    uint32_t label_len = 0;
    char *id = nullptr;
    uint32_t id_len = 0;
    uint16_t users[8] = {};
    uint8_t user_count = 0;
    bool users_given = false;
    bool m_given[kMValueOptionCount] = {};
    bool validator_refused = false;  // help after the scan
    uint32_t manage_m = 1;
    uint8_t use_m = 1;
    bool session_key = false, attest = false;
    WaitOptions wait;
    StatusCode end_status = 0;  // of a row that ends the command
    KeyGenOptions();
    ~KeyGenOptions();
    KeyGenOptions(const KeyGenOptions &) = delete;
    KeyGenOptions &operator=(const KeyGenOptions &) = delete;
    // The label, id, users, M values and token choice into the first set.
    void fill_attributes();
};

// Rows of the words the commands share, each storing into KeyGenOptions.
extern const OptionRow kRowLabel, kRowId, kRowUsers, kRowSess, kRowNex, kRowAttest, kRowParkable,
    kRowMValue, kRowManageMValue, kRowUseMValue, kRowMinSrv, kRowTimeout;

// "-m_value" with "-manage_key_mvalue" or "-use_key_mvalue": the line
// (printed always) and true.
bool m_values_exclusive(const KeyGenOptions &o);

// A help block whose lines may be printed by a function (M-value lines,
// template lines, the curve list).
struct HelpPiece {
    const char *text;
    void (*print)();
};
struct KeyHelp {
    const char *description;
    const char *const *syntax;
    size_t syntax_count;
    const HelpPiece *pieces;
    size_t piece_count;
};
void print_key_help(const KeyHelp &help);
// The line (when given), then the help; status 0.
StatusCode refuse_key_help(const char *line, const KeyHelp &help);

// The "-min_srv"/"-timeout" lines of the key-creating commands' help.
extern const char *const kWaitHelpLines[5];

}  // namespace keyutil

#endif
