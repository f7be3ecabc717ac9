// The approval template reader.
#include "approval_template.h"

#include <cstring>

namespace keyutil {

namespace {

// Turns the text of an approval template into fixed structs, one line at a time. The two readers
// share the caller's FILE: each stops right after its third accepted line, so the header is read
// first and every later call picks up the next approver block. A line goes through value_of, which
// matches the key and isolates the value inside the line buffer, then through take_text or
// template_number into the struct.
constexpr const char kTokenPath[] = "Token File Path";
constexpr const char kMultiPath[] = "Multi Token File Path";
constexpr const char kApprovals[] = "Number of Approvals";
constexpr const char kType[] = "Approver Type";
constexpr const char kName[] = "Approver Name";
constexpr const char kApprovalFile[] = "Approval File";

bool starts_with(const char *line, const char *key) {
    return std::strncmp(line, key, std::strlen(key)) == 0;
}

// Copies the value when it is shorter than `limit` (or cut to fit when
// `cut`); otherwise reports it.
bool take_text(const char *key, const char *value, size_t limit, bool cut,
               const ApprovalTemplateLimits &limits, char *out) {
    // With limit 8 and a value of 10 characters, cutting stores 7 and the NUL, while refusing
    // prints the line and leaves out as it was.
    size_t len = std::strlen(value);
    if (len >= limit && cut) len = limit - 1;
    if (len >= limit) {
        std::printf(limits.too_long_format, key, len);
        return false;
    }
    std::memcpy(out, value, len);
    out[len] = '\0';
    return true;
}

// The value of the line when it starts with `key`, else null.
char *value_of(char *line, const char *key) {
    // retString writes into the line only after the key matched, so a line that fails one key is
    // still whole for the next test.
    return starts_with(line, key) ? retString(line + std::strlen(key)) : nullptr;
}

}  // namespace

int atox(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char *retString(char *text) {
    while (*text == ' ' || *text == '\t' || *text == ':' || *text == '=') ++text;
    // The result points into the caller's buffer and lasts until the next fgets; a key with
    // nothing after it gives an empty string, not null.
    char *end = text;
    while (*end && *end != ';' && *end != '\n') ++end;
    *end = '\0';
    return text;
}

uint32_t template_number(const char *value) {
    uint32_t n = 0;
    // "0x1F" gives 1 * 16 + 15 = 31; a value without leading digits gives 0.
    if (const char *hex = std::strstr(value, "0x")) {
        for (const char *p = hex + 2; atox(*p) >= 0; ++p)
            n = n * 16 + static_cast<uint32_t>(atox(*p));
        return n;
    }
    for (const char *p = value; *p >= '0' && *p <= '9'; ++p)
        n = n * 10 + static_cast<uint32_t>(*p - '0');
    return n;
}

void read_template_header(FILE *f, const ApprovalTemplateLimits &limits, TemplateHeader *out) {
    std::memset(out, 0, sizeof *out);
    char line[kTemplatePiece + 1];
    // A refused path is not counted, so reading goes on and a later line can still supply it.
    while (out->accepted < 3 && std::fgets(line, sizeof line, f)) {
        char *v;
        // "Multi Token File Path" first: it does not start with the other.
        if ((v = value_of(line, kMultiPath))) {
            if (take_text(kMultiPath, v, limits.path_len, limits.cut_paths, limits,
                          out->multi_path))
                ++out->accepted;
        } else if ((v = value_of(line, kTokenPath))) {
            if (take_text(kTokenPath, v, limits.path_len, limits.cut_paths, limits,
                          out->token_path))
                ++out->accepted;
        } else if ((v = value_of(line, kApprovals))) {
            out->approvals = template_number(v);
            ++out->accepted;
        }
    }
}

bool read_approver_block(FILE *f, const ApprovalTemplateLimits &limits, ApproverBlock *out) {
    std::memset(out, 0, sizeof *out);
    char line[kTemplatePiece + 1];
    while (out->accepted < 3 && std::fgets(line, sizeof line, f)) {
        char *v;
        if ((v = value_of(line, kType))) {
            out->type = template_number(v);
            ++out->accepted;
        } else if ((v = value_of(line, kName))) {
            // Names are never cut, whatever cut_paths says.
            if (take_text(kName, v, limits.name_len, false, limits, out->name)) {
                ++out->accepted;
            } else if (limits.end_on_long_name) {
                // Tells the caller this false apart from the one at the end of the file.
                out->name_refused = true;
                return false;
            }
        } else if ((v = value_of(line, kApprovalFile))) {
            if (take_text(kApprovalFile, v, limits.path_len, limits.cut_paths, limits,
                          out->approval_path))
                ++out->accepted;
        }
    }
    return out->accepted == 3;
}

}  // namespace keyutil
