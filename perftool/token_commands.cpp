// approveToken and listTokens of the quorum flow, with this program's
// template limits: paths shorter than 256 characters, approver names
// shorter than 32, at most 20 approvals and 32 tokens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "approval_template.h"
#include "perf_settings.h"
#include "quorum_flow.h"
#include "zym2_users.h"

namespace perftool {

namespace {

// Carries out two quorum commands: one sends an approval put together from files, the other prints
// tokens page by page. approveToken reads its template front to back through a single stream,
// first the header and then, once the token files are loaded, one block per approver. All of this
// is checked and loaded before the one request goes out, and the first problem ends the command.
// listTokens alternates a size probe with a fetch until the list ends; on success it returns the
// number of pages it printed, not the number of tokens.
constexpr size_t kPathLimit = 256;
constexpr uint32_t kMaxApprovals = 20;
constexpr uint32_t kMaxTokens = 32;
// Token files are read straight into this struct's layout, so its size is also the record size in
// those files.
constexpr uint32_t kTokenSize = sizeof(QuorumToken);
constexpr uint32_t kApprovalSize = 256;
constexpr uint32_t kMaxPages = 1024;
constexpr StatusCode kBadTokenFile = 0x44400115;
constexpr StatusCode kResponseTooSmall = 183;
constexpr StatusCode kLongerThanBuffer = 0x4000020e;
// What approveToken returns when it refused the template or a file it
// names before anything was sent.
constexpr int32_t kRefused = -1;

const keyutil::ApprovalTemplateLimits kLimits{kPathLimit, 32,
                                              "Field %s has incompatible value of size %zu\n"};

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

void approve_description() {
    say("\nDescription\n===========\nApproves an MxN protected service identified by Token\n"
        "Syntax: approveToken -h -af <approval-template-file> \n"
        "Where: -h   displays this information   \n       -af  approval blob file\n");
}

void list_description() {
    say("\nDescription\n===========\nGets all approved tokens\nSyntax: listTokens\n"
        "Where: -h   displays this information   \n");
}

// The template path of "-af", or null after the description.
const char *template_argument(int argc, const char *const *argv) {
    const char *path = nullptr;
    // Options start at index 2. Anything but -af with a value, -h included, prints the description
    // and yields null. If -af is repeated, the last path wins.
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-af") == 0 && i + 1 < argc) {
            path = argv[++i];
            // The limit leaves a place for the terminator: 255 characters pass, 256 do not.
            if (std::strlen(path) >= kPathLimit) {
                say("-af argument is too large, expecting max %zd char\n",
                    static_cast<ssize_t>(kPathLimit - 1));
                approve_description();
                return nullptr;
            }
        } else {
            approve_description();
            return nullptr;
        }
    }
    if (!path) approve_description();
    return path;
}

// Fails on a file shorter than n; bytes past n are ignored. read_failure is used as a format, so
// it must hold exactly one %s, for the path.
bool read_exact(const char *path, uint8_t *out, size_t n, const char *read_failure) {
    File f(std::fopen(path, "rb"));
    if (!f) {
        say("failed to open %s\n", path);
        return false;
    }
    if (std::fread(out, 1, n, f.get()) != n) {
        say(read_failure, path);
        return false;
    }
    return true;
}

// single holds the token from the template's own token file, all the bytes of the token list to
// send. read_tokens clears has_single when the list is taken from the multi-token file instead.
struct Tokens {
    QuorumToken single{};
    bool has_single = false;
    std::vector<uint8_t> all;
    uint32_t count = 0;
};

// The multi-token file's tokens (or the single token when it holds one):
// 0, or the status to return.
int32_t read_tokens(const keyutil::TemplateHeader &h, Tokens *t) {
    File f(std::fopen(h.multi_path, "rb"));
    if (!f) {
        say("failed to open %s\n", h.multi_path);
        return static_cast<int32_t>(kBadTokenFile);
    }
    // size stays -1 if the first seek fails, so the one test below covers a failed seek, tell or
    // rewind.
    long size = -1;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) {
        line("Error reading the file");
        return static_cast<int32_t>(kBadTokenFile);
    }
    // The file must hold a whole number of tokens. An empty file passes with a count of 0.
    if (size % kTokenSize != 0) {
        say("%s(): Invalid Token Size: %d\n", "approveToken", static_cast<int>(size));
        return kRefused;
    }
    // Has to be checked before approveToken uses h.approvals: its status array has 20 entries, and
    // its vector of records is sized by this value.
    if (h.approvals > kMaxApprovals) {
        line(" number of approvals in the file is more than 20");
        return kRefused;
    }
    t->count = static_cast<uint32_t>(size / kTokenSize);
    if (t->count > kMaxTokens) {
        line(" number of tokens in the file is more than 32");
        return kRefused;
    }
    // With one token in the file and a single token already loaded, the loaded one is sent and the
    // file's content is not read.
    if (t->count == 1 && t->has_single) {
        say("using the token %s\n", h.token_path);
        t->all.assign(reinterpret_cast<uint8_t *>(&t->single),
                      reinterpret_cast<uint8_t *>(&t->single) + kTokenSize);
        return 0;
    }
    t->all.resize(static_cast<size_t>(size));
    if (std::fread(t->all.data(), 1, t->all.size(), f.get()) != t->all.size()) {
        say("failed to read %d tokens from %s\n", static_cast<int>(t->count), h.multi_path);
        return kRefused;
    }
    // Dropping the single token makes approveToken pass null for it, so the request carries just
    // the list.
    t->has_single = false;
    return 0;
}

// The M approver blocks and their approval files.
bool read_approvals(FILE *f, uint32_t m, ApprovalRecord *records) {
    // Reads on from where read_template_header left the same stream. records must have room for m
    // entries.
    for (uint32_t i = 0; i < m; ++i) {
        keyutil::ApproverBlock b;
        if (!keyutil::read_approver_block(f, kLimits, &b)) {
            line("Failed to read Approver Details");
            // accepted counts the fields read from this block. At 0 the approver is absent, and
            // the message gives the i complete ones; otherwise it names the broken block. With m =
            // 3 and a second block cut after one field it prints 1/3 fields for tok 2/3.
            if (b.accepted == 0)
                say("Could only read %d/%d approvers info\n", static_cast<int>(i),
                    static_cast<int>(m));
            else
                say("Could only read %d/3 fields for tok %d/%d", static_cast<int>(b.accepted),
                    static_cast<int>(i + 1), static_cast<int>(m));
            return false;
        }
        if (b.type != 1 && b.type != 2) {
            say("Invalid User Type %d for %s\n", static_cast<int>(b.type), b.name);
            return false;
        }
        records[i].approver_type = static_cast<uint8_t>(b.type);
        std::memcpy(records[i].approver, b.name, std::strlen(b.name) + 1);
        if (!read_exact(b.approval_path, records[i].approval, kApprovalSize,
                        "failed to read approval from %s\n"))
            return false;
    }
    return true;
}

}  // namespace

FILE *open_owned_file(const char *path, bool private_only) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from hanging on a FIFO without a writer, which S_ISREG then rejects.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    // Tests the opened descriptor rather than the path, so the file checked is the file read. With
    // private_only, mode 0600 passes and 0640 fails, because 0640 & 077 is 040.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (!private_only || (st.st_mode & 077) == 0);
    FILE *f = ok ? fdopen(fd, "rb") : nullptr;
    // A successful fdopen takes over the descriptor, so it is closed here only when no stream was
    // made. The caller closes the stream.
    if (!f) ::close(fd);
    return f;
}

int32_t approveToken(int argc, const char *const *argv, uint32_t session) {
    const char *path = template_argument(argc, argv);
    // A call for help ends here too, hence 0 and not an error.
    if (!path) return 0;
    // The template sits where others may write: only a file of this user.
    File f(open_owned_file(path, false));
    if (!f) {
        say("Failed to open file: %s\n", path);
        return -1;
    }
    keyutil::TemplateHeader h;
    keyutil::read_template_header(f.get(), kLimits, &h);
    Tokens tokens;
    // The single token file is optional; an empty path leaves has_single false.
    if (h.token_path[0]) {
        if (!read_exact(h.token_path, reinterpret_cast<uint8_t *>(&tokens.single), kTokenSize,
                        "failed to read token from %s\n"))
            return kRefused;
        tokens.has_single = true;
    }
    if (int32_t rc = read_tokens(h, &tokens)) return rc;
    // Holding at least one record gives data() a real element when the template asks for no
    // approvals.
    std::vector<ApprovalRecord> records(h.approvals ? h.approvals : 1);
    if (!read_approvals(f.get(), h.approvals, records.data())) return kRefused;
    uint32_t statuses[kMaxApprovals] = {};
    StatusCode st = Zym2ApproveToken3(
        session, tokens.has_single ? reinterpret_cast<const uint8_t *>(&tokens.single) : nullptr,
        static_cast<uint16_t>(tokens.count), tokens.all.data(), static_cast<uint16_t>(h.approvals),
        records.data(), statuses, nullptr, nullptr);
    say("\n\tZym2ApproveToken returned: 0x%08x : %s\n", st, Zym2ResultAsString(st));
    return static_cast<int32_t>(st);
}

int32_t listTokens(int argc, const char *const *, uint32_t session) {
    if (argc > 2) {
        list_description();
        return -1;
    }
    uint32_t start = 0, pages = 0;
    StatusCode st = 0;
    // The page limit ends the loop even if the service keeps reporting more.
    while (pages < kMaxPages) {
        uint32_t size = 0, count = 0;
        st = Zym2ListTokens3(session, start, nullptr, &size, &count, nullptr);
        // Through the daemon the size probe answers 0 with the size, which
        // reads as longer than no buffer: a page to fetch like 183.
        if ((st != kResponseTooSmall && st != kLongerThanBuffer) || size == 0) break;
        std::unique_ptr<uint8_t, void (*)(void *)> page(static_cast<uint8_t *>(std::malloc(size)),
                                                        std::free);
        if (!page) {
            say("%s(): Unable to allocate memory of size %u\n", "listTokens", size);
            return -12;
        }
        // The fetch overwrites size, so the allocated amount is kept to bound what is printed.
        const uint32_t allocated = size;
        st = Zym2ListTokens3(session, start, page.get(), &size, &count, nullptr);
        if (st != 0 && st != kResponseTooSmall) break;
        // A 183 here reports what the whole list needs now, which may be
        // more than this page holds: print only the page.
        Zym2PrintTokenInfo2(page.get(), size < allocated ? size : allocated, count, start);
        // start is both the next page's offset and the running total: a page of 10 with status
        // 183, then one of 4 with status 0, leave start at 14 and pages at 2.
        start += count;
        ++pages;
        if (st == 0 || count == 0) break;  // the last page, or no progress
    }
    if (st == 0) {
        if (pages)
            say("\nNum of tokens = %d\n", static_cast<int>(start));
        else
            line("no tokens found");
    }
    say("\n\tZym2ListTokens returned: 0x%02x : %s\n", st, Zym2ResultAsString(st));
    return st ? static_cast<int32_t>(st) : static_cast<int32_t>(pages);
}

}  // namespace perftool
