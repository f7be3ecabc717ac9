// The approval template: a text file of "key = value;" lines naming the
// token file(s), the number of approvals and, per approver, the type, the
// name and the approval file. The key shell, the management utility and the
// performance tool read the same file with limits of their own, so the
// reader takes its limits and leaves the files it names to the caller.
#ifndef KEYUTIL_APPROVAL_TEMPLATE_H
#define KEYUTIL_APPROVAL_TEMPLATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace keyutil {

// Lines are read in pieces of at most this many characters.
constexpr size_t kTemplatePiece = 511;

struct ApprovalTemplateLimits {
    size_t path_len;  // a path must be shorter than this (at most kTemplatePiece)
    size_t name_len;  // an approver name must be shorter than this
    // printf format for a refused value: the key, then its length (%zu).
    const char *too_long_format;
    // A longer path keeps its first path_len - 1 characters instead of
    // being refused.
    bool cut_paths = false;
    // A refused approver name ends the block at once (the caller ends its
    // command) instead of the reading going on.
    bool end_on_long_name = false;
};

struct TemplateHeader {
    char token_path[kTemplatePiece + 1];  // empty: no single token
    char multi_path[kTemplatePiece + 1];
    uint32_t approvals;
    unsigned accepted;  // header lines accepted (3 when complete)
};

struct ApproverBlock {
    uint32_t type;  // as parsed, never cut to the record's byte
    char name[kTemplatePiece + 1];
    char approval_path[kTemplatePiece + 1];
    unsigned accepted;  // block lines accepted (3 when complete)
    bool name_refused;  // set when end_on_long_name ended the block
};

// 0..15 for a hexadecimal digit, -1 otherwise.
int atox(char c);
// The value after a key: blanks, ':' and '=' skipped; ends at the first
// ';' or line feed (written over with a NUL) or the end of the text.
char *retString(char *text);
// Decimal, or the hexadecimal digits after "0x" when the value holds it.
uint32_t template_number(const char *value);

// Reads lines until three header lines were accepted or the file ends.
void read_template_header(FILE *f, const ApprovalTemplateLimits &limits, TemplateHeader *out);
// Reads lines until three lines of one approver block were accepted: true,
// or false when the file ended first.
bool read_approver_block(FILE *f, const ApprovalTemplateLimits &limits, ApproverBlock *out);

}  // namespace keyutil

#endif
