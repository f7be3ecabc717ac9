// The user and token requests of the direct build through the capturing
// hook: the bytes each builder sends, and the argument checks that refuse
// before anything is sent.
#include <cstring>
#include <functional>

#include "refusal_rows.h"
#include "user_cases.h"

namespace {

using namespace users;

// One row is one SDK call and the single request it must produce. The calls are lambdas so that
// nothing is sent while the table is being built; run() makes them one after another and compares
// the request the hook recorded with expected as a whole.
struct Row {
    std::string name;
    std::function<StatusCode()> call;
    Captured expected;
};

// Takes the expected request by value, so the edit works on a copy and the result can stand inside
// a table initializer. It serves rows whose request differs from what mgmt() builds in a field
// such as param1, rlen or key_handle.
Captured with(Captured c, const std::function<void(Captured &)> &edit) {
    edit(c);
    return c;
}

class UserRequests : public HookTest {
  protected:
    // Makes the calls in table order. A wrong status or wrong bytes are recorded and the next row
    // still runs, but a wrong number of requests returns from run() and leaves the later rows
    // untried.
    void run(const std::vector<Row> &rows) {
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            // The log must start empty for each row: otherwise the second call would see two
            // requests, and sent()[0] would still be the first row's.
            log() = HookLog{};
            // GoogleTest allows one stdout capture at a time, so what the call prints is collected
            // and dropped below before the next row starts a capture of its own.
            testing::internal::CaptureStdout();
            EXPECT_EQ(r.call(), 0u);
            captured_stdout();
            // Guards the index that follows: with nothing sent, sent()[0] would read from an empty
            // list.
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(sent()[0], r.expected);
        }
    }
};

// The password, the key block and the signature block have different lengths (10, 512 and 256
// bytes), so parts that are swapped or cut short show up in the comparison.
const Bytes pw10 = pattern(10, 0x30);
const Bytes pubkey = pattern(512, 0x11);
const Bytes sig = pattern(256, 0x22);

// Each expected request gives the command number, the handle, the message parts in sending order
// and the sizes of the reply areas. The first two numbers of user_body vary with the call: in the
// second one a partition adds 0x40, so a password change marked 0x20 becomes 0x60 when it names a
// partition.
TEST_F(UserRequests, UserBuildersCarryTheirLayouts) {
    // Static storage lets the lambdas use these locals without capturing them. The rows share u32a
    // as an in and out count, so a row that depends on its value sets it inside its lambda, after
    // earlier calls may have changed it.
    static const Bytes tmpl = one_attr_template();
    static const Bytes key = pattern(300, 0x44);
    static uint8_t buf[8800];
    static uint32_t u32a, u32b;
    static UserListEntry entries[200], info;
    std::vector<Row> rows = {
        {"create: an underscore is a name character",
         [] { return Zym2CreateUser(kSession, 1, "cu_1", 4, pw10.data(), 10); },
         mgmt(3, kMasked, {user_body(0, 0, 1, "cu_1", 10), pw10}, {16})},
        {"create a crypto officer", [] { return Zym2CreateCOPIN(kSession, "co1", 3, pw10.data(), 10); },
         mgmt(3, kMasked, {user_body(0, 0, 2, "co1", 10), pw10}, {16})},
        {"create a crypto user", [] { return Zym2CreateCUPIN(kSession, "cu1", 3, pw10.data(), 10); },
         mgmt(3, kMasked, {user_body(0, 0, 1, "cu1", 10), pw10}, {16})},
        {"create with key and signature blocks",
         [] {
             // The two blocks follow the password as separate parts, key block first, and the
             // first number of the body becomes 0x40.
             return Zym2CreateUser2(kSession, 2, "co2", 3, pw10.data(), 10, pubkey.data(),
                                    sig.data());
         },
         mgmt(3, kMasked, {user_body(0x40, 0, 2, "co2", 10), pw10, pubkey, sig}, {16})},
        {"create with every optional input",
         [] {
             // The braces zero the fields a row does not set. With everything given, the parts go
             // out as body, password, key block, signature block, template header, template and
             // partition element.
             CreateUserArgs a{};
             a.handle = kSession;
             a.user_type = 1;
             a.name = "cu9";
             a.name_len = 3;
             a.password = pw10.data();
             a.password_len = 10;
             a.pubkey_block = pubkey.data();
             a.signature_block = sig.data();
             a.attr_template = tmpl.data();
             // The length in the template's header counts the 12-byte header too: the 10-byte
             // template here is announced as 22.
             a.template_len = static_cast<uint32_t>(tmpl.size());
             // The partition accounts for 0x40 and the template for 0x01, which makes the 0x41 in
             // the expected body.
             a.partition = "PART_1";
             a.partition_len = 6;
             return Zym2CreateUserWithArgs(&a);
         },
         mgmt(3, kMasked,
              {user_body(0x40, 0x41, 1, "cu9", 10), pw10, pubkey, sig,
               Layout(12).be32(4, 1).be32(8, static_cast<uint32_t>(tmpl.size() + 12)), tmpl,
               partition_element("PART_1")},
              {16})},
        {"create: 8192 input bytes are sent",
         [] {
             // The 64-byte body counts towards the limit: 64 + 8128 = 8192 bytes is the largest
             // input that still goes out. One password byte more is refused in the last test.
             static const Bytes big(8192 - 64, 7);
             return Zym2CreateUser(kSession, 1, "cu1", 3, big.data(), 8128);
         },
         mgmt(3, kMasked, {user_body(0, 0, 1, "cu1", 8128), Bytes(8128, 7)}, {16})},
        {"change password",
         [] { return Zym2ChangeUserPswd(kSession, 1, "cu1", 3, pw10.data(), 10, nullptr, nullptr); },
         mgmt(9, kMasked, {user_body(0, 0x20, 1, "cu1", 10), pw10}, {16})},
        {"change password with key blocks",
         [] {
             // With key blocks the body carries 0x40 and 0, where the plain change above carries 0
             // and 0x20.
             return Zym2ChangeUserPswd2(kSession, 2, "co1", 3, pw10.data(), 10, pubkey.data(),
                                        sig.data(), nullptr);
         },
         mgmt(9, kMasked, {user_body(0x40, 0, 2, "co1", 10), pw10, pubkey, sig}, {16})},
        {"change password in a partition",
         [] {
             ChangePasswordArgs a{};
             a.handle = kSession;
             a.name = "cu1";
             a.name_len = 3;
             a.password = pw10.data();
             a.password_len = 10;
             a.user_type = 1;
             // The partition name travels as an element after the password, not inside the body.
             a.partition = "PART_2";
             a.partition_len = 6;
             return ZymChangeUserPswd(&a);
         },
         mgmt(9, kMasked, {user_body(0, 0x60, 1, "cu1", 10), pw10, partition_element("PART_2")},
              {16})},
        {"rename the primary crypto officer",
         [] {
             // A rename goes out as command 9, like a password change, and is told apart by 0x01.
             // It has no password part, so the user type and the password length are 0. The record
             // takes the length before the name, the reverse of the other argument records.
             RenamePcoArgs a{kSession, 6, "newpco"};
             return ZymRenamePCO(&a);
         },
         mgmt(9, kMasked, {user_body(0, 0x01, 0, "newpco", 0)}, {16})},
        {"register an M-of-N key",
         [] {
             // Registration is command 9 as well, marked 0x10, and the 300-byte key takes the
             // place and the length field of the password. The first number of the body stays 0
             // here even though key and signature blocks follow, unlike in create and change.
             uint32_t id = 0;
             return Zym2RegisterMofNKey2(kSession, 2, "co1", 3, key.data(), 300, pubkey.data(),
                                         sig.data(), nullptr, &id);
         },
         mgmt(9, kMasked, {user_body(0, 0x10, 2, "co1", 300), key, pubkey, sig}, {16})},
        {"delete", [] { return Zym2DeleteUser(kSession, 1, "cu1", 3); },
         mgmt(161, kMasked, {user_body(0, 0, 1, "cu1", 0)}, {16})},
        {"delete in a partition",
         [] {
             // The body is the one create uses, with a password length of 0 because no password
             // follows.
             DeleteUserArgs a{kSession, 1, "cu1", 3, "PART_1", 6};
             return Zym2DeleteUserWithArgs(&a);
         },
         mgmt(161, kMasked, {user_body(0, 0x40, 1, "cu1", 0), partition_element("PART_1")}, {16})},
        {"list 200 users from 5",
         [] {
             // The count goes in as the room in entries, and the reply area is sized from it: 200
             // entries of 44 bytes are 8800. The start index 5 lands at offset 20 and the count at
             // offset 24.
             u32a = 200;
             return Zym2ListUsers(kSession, 5, entries, &u32a, &u32b);
         },
         mgmt(253, kMasked, {Layout(28).be32(12, kMasked).be32(20, 5).be32(24, 200)},
              {24, 8800})},
        {"count users without a buffer",
         [] {
             // With no buffer and a count of 0 the request has the same 28 bytes, but the reply
             // area for entries disappears and just the 24-byte head is left.
             u32a = 0;
             return Zym2ListUsers(kSession, 0, nullptr, &u32a, nullptr);
         },
         mgmt(253, kMasked, {Layout(28).be32(12, kMasked)}, {24})},
        {"login failure count",
         [] { return Zym2GetLoginFailureCount(kSession, 1, "cu1", 3, &u32a); },
         mgmt(254, kMasked, {Layout(36).be32(0, 1).text(4, "cu1")}, {16})},
        {"unlock in a partition, the handle masked",
         [] {
             // Two byte orders meet in this layout: the user type and the name length are
             // big-endian, while the partition length at offset 60 is in host order. Unifying them
             // would change the bytes sent.
             UnlockUserArgs a{kSession, "cu1", 3, "PART_1", 6, 5};
             return Zym2UnlockUser(&a);
         },
         mgmt(265, kMasked,
              {Layout(144).be32(12, kMasked).be32(20, 5).be32(24, 3).text(28, "cu1").put(60, host32(6)).text(64, "PART_1")},
              {16})},
        {"set user attributes",
         [] {
             // Here the name length, the template length and the 1 in the template header are in
             // host order, but the header's total of 22 (12 + 10) is big-endian. The create
             // request writes that same 1 big-endian.
             UserAttributesArgs a{kSession, "cu1", 3, tmpl.data(),
                                  static_cast<uint32_t>(tmpl.size())};
             return Zym2SetUserAttributes(&a);
         },
         mgmt(259, kMasked,
              {Layout(60).put(20, host32(3)).text(24, "cu1").put(56, host32(10)),
               Layout(12).put(4, host32(1)).be32(8, 22), tmpl},
              {16})},
        {"user information",
         [] {
             // The capacity passed in through u32a becomes the size of the second reply area,
             // after the fixed 64 bytes.
             u32a = 4096;
             UserInfoArgs a{kSession, "cu1", 3, &info, buf, &u32a};
             return Zym2GetUserInfo(&a);
         },
         mgmt(264, kMasked, {Layout(56).put(20, host32(3)).text(24, "cu1")}, {64, 4096})},
        {"crypto officer challenge",
         [] {
             CoChallengeRequest req{};
             // Fills the whole field although data_len is 40, because all 54 bytes are expected in
             // the message, with the length behind them at offset 54. The 40 also sizes the second
             // reply area.
             std::memset(req.data, 0x5A, sizeof req.data);
             req.data_len = 40;
             CoChallengeReply rep{};
             return ZymGetChallengeCO(kSession, &req, &rep, buf);
         },
         mgmt(77, kMasked, {Layout(56).put(0, Bytes(54, 0x5A)).be16(54, 40)}, {196, 40})},
        {"crypto officer unlock",
         [] {
             CoUnlockRequest req{};
             std::memset(req.data, 0x6B, sizeof req.data);
             // The length covers the separate data part: 20 bytes follow the 52-byte head, which
             // holds 50 filled bytes and this length at offset 50.
             req.data_len = 20;
             static const Bytes data = pattern(20, 1);
             return ZymUnlockCO(kSession, &req, data.data());
         },
         with(mgmt(76, kMasked, {Layout(52).put(0, Bytes(50, 0x6B)).be16(50, 20), pattern(20, 1)},
                   {}),
              [](Captured &c) { c.param1 = 20 + 104; })},
        {"get an M value",
         [] {
             // A local is enough for the result, since the row compares the request and never
             // reads m. Get and set share a 20-byte layout with the service at offset 16; set also
             // puts the value at offset 0.
             uint8_t m;
             return Zym2GetMValue(kSession, 5, &m);
         },
         mgmt(163, kMasked, {Layout(20).be32(16, 5)}, {16})},
        {"set an M value", [] { return Zym2SetMValue(kSession, 6, 2); },
         mgmt(164, kMasked, {Layout(20).be32(0, 2).be32(16, 6)}, {16})},
    };
    run(rows);
}

// The timeout rows show one command, 224, for reading and writing: offset 8 holds 1 for a read and
// 3 for a write. A write puts its flags at offset 16 and the two values at 20 and 24, where -1
// appears as 0xFFFFFFFF.
TEST_F(UserRequests, TokenBuildersCarryTheirLayouts) {
    static const Bytes tok = token(7, 5, 2, 0x123456789A, "cu1", 600);
    // Two 80-byte tokens back to back, 160 bytes in all, for the same key 0x4455. The lambda runs
    // once, when the static is initialized.
    static const Bytes two = [] {
        Bytes b = token(1, 5, 0, 0x4455, "cu1");
        Bytes c = token(2, 5, 1, 0x4455, "cu1");
        b.insert(b.end(), c.begin(), c.end());
        return b;
    }();
    // Three approval records of 289 bytes each, 867 bytes, built as raw bytes so that the same
    // data serves as the call's input and as the expected message part.
    static const Bytes approvals = pattern(3 * 289, 9);
    static uint8_t buf[8836];
    static uint32_t len, count, extra, status[3];
    static int32_t t1, t2;
    const auto *recs = reinterpret_cast<const ApprovalRecord *>(approvals.data());
    // A static copy of the pointer, because the lambdas below capture nothing and could not name
    // the local recs.
    static const ApprovalRecord *rec3;
    rec3 = recs;
    std::vector<Row> rows = {
        {"get with flags 4",
         [] {
             // The 104-byte request is a 24-byte head and room for one 80-byte token. This call
             // fills in single token fields, so the key at offset 32 is at offset 8 of the token;
             // the token information rows put a whole token at offset 24 instead.
             len = 2560;
             return Zym2GetToken(kSession, 5, 0x1234, "cu1", buf, &len, 4);
         },
         mgmt(218, kMasked, {Layout(104).be32(8, 4).be16(26, 5).be64(32, 0x1234).text(56, "cu1")},
              {16, 2560})},
        {"token information",
         [] {
             // len holds the buffer's room on entry and becomes the size of the second reply area,
             // so it is set again before the call.
             len = 1000;
             return Zym2GetTokenInfo(kSession, tok.data(), buf, &len);
         },
         mgmt(218, kMasked, {Layout(104).be32(8, 1).put(24, tok)}, {16, 1000})},
        {"token information without a buffer announces 96 bytes",
         [] { return Zym2GetTokenInfo(kSession, tok.data(), nullptr, nullptr); },
         with(mgmt(218, kMasked, {Layout(104).be32(8, 1).put(24, tok)}, {16}),
              [](Captured &c) { c.rlen = c.param2 = 96; })},
        {"approve 1 token with 3 approvals: 112 + 80 + 867 out, 24 + 12 back",
         [] {
             // The reply has one 4-byte status for each approval, so 3 approvals need 12 bytes.
             // The single-token row after this one embeds its token at offset 24 and leaves the
             // token count at 104 zero; its 2 approvals take 2 * 289 = 578 bytes out and 8 back.
             return Zym2ApproveToken3(kSession, nullptr, 1, tok.data(), 3, rec3, status, nullptr,
                                      nullptr);
         },
         mgmt(219, kMasked,
              {Layout(112).be32(8, 3).be32(12, kMasked).be16(104, 1).be16(106, 3), tok, approvals},
              {24, 12})},
        {"approve a single token",
         [] { return Zym2ApproveToken(kSession, tok.data(), 0, nullptr, 2, rec3, status); },
         mgmt(219, kMasked,
              {Layout(112).be32(12, kMasked).put(24, tok).be16(106, 2),
               Bytes(approvals.begin(), approvals.begin() + 578)},
              {24, 8})},
        {"list from 7",
         [] {
             len = 8836;
             return Zym2ListTokens3(kSession, 7, buf, &len, &count, &extra);
         },
         mgmt(220, kMasked, {Layout(24).be32(12, kMasked).be32(20, 7)}, {20, 8836})},
        {"list sizes only",
         [] {
             // A length of 0 without a buffer leaves the 20-byte head as the sole reply area.
             len = 0;
             return Zym2ListTokens(kSession, nullptr, &len, &count);
         },
         mgmt(220, kMasked, {Layout(24).be32(12, kMasked)}, {20})},
        {"delete the given tokens", [] { return Zym2DeleteToken(kSession, two.data(), 160, 0); },
         mgmt(222, kMasked, {Layout(20).put(16, host32(160)), Bytes(4), two}, {16})},
        {"delete every token of the partition",
         [] { return Zym2DeleteToken(kSession, nullptr, 0, 2); },
         mgmt(222, kMasked, {Layout(20).be32(8, 2), Bytes(4)}, {16})},
        {"delete every token of the user", [] { return Zym2DeleteToken(kSession, nullptr, 0, 4); },
         mgmt(222, kMasked, {Layout(20).be32(8, 4), Bytes(4)}, {16})},
        {"delete by key routes by the first token's key",
         [] { return Zym2DeleteToken2(kSession, two.data(), 160, 8, nullptr, nullptr); },
         with(mgmt(222, kMasked, {Layout(20).be32(8, 8).put(16, host32(160)), Bytes(4), two}, {16}),
              [](Captured &c) { c.key_handle = 0x4455; })},
        {"token timeouts", [] { return Zym2GetTokenTimeout(kSession, &t1, &t2); },
         mgmt(224, kMasked, {Layout(28).be32(8, 1)}, {24})},
        {"set token timeouts, flags 0 sends a negative value",
         [] { return Zym2SetTokenTimeout(kSession, -1, 60, 0); },
         mgmt(224, kMasked, {Layout(28).be32(8, 3).be32(20, 0xFFFFFFFF).be32(24, 60)}, {24})},
        {"set both token timeouts",
         [] { return Zym2SetTokenTimeout2(kSession, 300, 600, 12, nullptr, nullptr); },
         mgmt(224, kMasked, {Layout(28).be32(8, 3).be32(16, 12).be32(20, 300).be32(24, 600)},
              {24})},
    };
    run(rows);
}

// Each row names a call, the status it must return and the text it must print. A row spoils one
// argument and keeps the others plausible where it can, so that the refusal points at the check
// being tested.
TEST_F(UserRequests, RefusedBeforeAnythingIsSent) {
    static const Bytes tmpl = one_attr_template();
    static const Bytes tok = token(1, 5, 0, 9, "cu1");
    // One byte past the limit: 8129 password bytes and the 64-byte body make 8193.
    static const Bytes big(8193 - 64, 1);
    static const Bytes rec(289, 0);
    static uint8_t buf[256];
    static uint32_t u32a, status[2];
    static int32_t t;
    static UserListEntry info;
    // 32 characters are one more than the 31 a user name may have. The status for this differs by
    // call: create, unlock and the attribute calls return kBadInput, while change, delete and the
    // failure count return kLongName.
    const std::string name32(32, 'a');
    static std::string n32;
    n32 = name32;
    const auto *approvals = reinterpret_cast<const ApprovalRecord *>(rec.data());
    // Static for the same reason as n32: the lambdas have no captures.
    static const ApprovalRecord *ap;
    ap = approvals;
    const Refusal rows[] = {
        {"create: a hyphen", [] { return Zym2CreateUser(kSession, 1, "cu-1", 4, pw10.data(), 10); },
         kBadParams, "\n\nUser name validation failed for CREATE_USER\n"},
        {"create: no name", [] { return Zym2CreateUser(kSession, 1, nullptr, 0, pw10.data(), 10); },
         kBadInput, ""},
        {"create: no password", [] { return Zym2CreateUser(kSession, 1, "cu1", 3, nullptr, 0); },
         kBadInput, ""},
        {"create: 32 characters",
         [] { return Zym2CreateUser(kSession, 1, n32.c_str(), 32, pw10.data(), 10); }, kBadInput,
         ""},
        {"create: length not the name's",
         [] { return Zym2CreateUser(kSession, 1, "cu1", 4, pw10.data(), 10); }, kBadInput, ""},
        {"create: partition name of 16",
         [] {
             // The name really has 16 characters, so it is refused for passing the limit of 15 and
             // not for a length that disagrees with the text.
             return Zym2CreateUserCommon(kSession, 1, "cu1", 3, pw10.data(), 10, nullptr, nullptr,
                                         nullptr, 0, 0, "PARTITION_123456", 16, nullptr);
         },
         kBadInput, "\n Invalid partition name len [16] and Max len [15]\n"},
        {"create: partition name of 0",
         [] {
             // An empty name that is not null counts as a given partition and is refused for its
             // length of 0.
             return Zym2CreateUserCommon(kSession, 1, "cu1", 3, pw10.data(), 10, nullptr, nullptr,
                                         nullptr, 0, 0, "", 0, nullptr);
         },
         kBadInput, "\n Invalid partition name len [0] and Max len [15]\n"},
        {"create: 8193 input bytes",
         [] { return Zym2CreateUser(kSession, 1, "cu1", 3, big.data(), 8129); }, kTooBig, ""},
        {"create with a template that does not validate",
         [] {
             // As long as the valid template, 10 bytes, so its content and not its size must cause
             // the refusal.
             static const Bytes bad = Layout(10).be32(0, 99).be32(4, 2);
             CreateUserArgs a{};
             a.handle = kSession;
             a.user_type = 1;
             a.name = "cu1";
             a.name_len = 3;
             a.password = pw10.data();
             a.password_len = 10;
             a.attr_template = bad.data();
             a.template_len = 10;
             return Zym2CreateUserWithArgs(&a);
         },
         kBadInput, nullptr},
        {"create without record", [] { return Zym2CreateUserWithArgs(nullptr); }, kBadInput, ""},
        {"change: password length 0",
         [] { return Zym2ChangeUserPswd(kSession, 1, "cu1", 3, pw10.data(), 0, nullptr, nullptr); },
         kBadInput, ""},
        {"change: 32 characters",
         [] {
             return Zym2ChangeUserPswd(kSession, 1, n32.c_str(), 32, pw10.data(), 10, nullptr,
                                       nullptr);
         },
         kLongName, ""},
        {"change: 8193 input bytes",
         [] {
             return Zym2ChangeUserPswd(kSession, 1, "cu1", 3, big.data(), 8129, nullptr, nullptr);
         },
         kTooBig, ""},
        {"change without record", [] { return ZymChangeUserPswd(nullptr); }, kBadInput, ""},
        {"rename: no name",
         [] {
             RenamePcoArgs a{kSession, 3, nullptr};
             return ZymRenamePCO(&a);
         },
         kBadInput, ""},
        {"rename: length not the name's",
         [] {
             // The length is compared with the text itself: 2 is refused for the three characters
             // of "pco", just as 4 is for "cu1" in create.
             RenamePcoArgs a{kSession, 2, "pco"};
             return ZymRenamePCO(&a);
         },
         kBadInput, ""},
        {"register: no key",
         [] { return Zym2RegisterMofNKey(kSession, 2, "co1", 3, nullptr, 10, nullptr, nullptr); },
         kBadInput, ""},
        {"register: key length 0",
         [] { return Zym2RegisterMofNKey(kSession, 2, "co1", 3, buf, 0, nullptr, nullptr); },
         kBadInput, ""},
        {"register: name length 0",
         [] { return Zym2RegisterMofNKey(kSession, 2, "", 0, buf, 10, nullptr, nullptr); },
         kBadInput, ""},
        {"delete: length not the name's", [] { return Zym2DeleteUser(kSession, 1, "cu1", 5); },
         kBadInput, "\n Invalid username len [5] and Max len [32]"},
        {"delete: 32 characters", [] { return Zym2DeleteUser(kSession, 1, n32.c_str(), 32); },
         kLongName, ""},
        {"delete: no name", [] { return Zym2DeleteUser(kSession, 1, nullptr, 0); }, kBadInput, ""},
        {"list: 201 users",
         [] {
             // The array really holds 201 entries, so the count alone is at fault. It is the first
             // value above the 200 a single request may ask for.
             static UserListEntry e[201];
             u32a = 201;
             return Zym2ListUsers(kSession, 0, e, &u32a, nullptr);
         },
         kBadInput, "Cannot list 201 users at once, Only 200 users can be retrieved at a time\n"},
        {"list: start index 1025",
         [] {
             u32a = 1;
             return Zym2ListUsers(kSession, 1025, nullptr, &u32a, nullptr);
         },
         kBadInput, ""},
        {"list: no count", [] { return Zym2ListUsers(kSession, 0, nullptr, nullptr, nullptr); },
         kBadInput, ""},
        {"failure count: 32 characters",
         [] { return Zym2GetLoginFailureCount(kSession, 1, n32.c_str(), 32, &u32a); }, kLongName,
         ""},
        {"failure count: length 0",
         [] { return Zym2GetLoginFailureCount(kSession, 1, "", 0, &u32a); }, kBadInput, ""},
        {"failure count: no count",
         [] { return Zym2GetLoginFailureCount(kSession, 1, "cu1", 3, nullptr); }, kBadInput, ""},
        {"unlock: type 2",
         [] {
             // Type 2 is refused here, while the unlock request in the first test goes out with
             // type 5.
             UnlockUserArgs a{kSession, "co1", 3, nullptr, 0, 2};
             return Zym2UnlockUser(&a);
         },
         kBadInput, "\n Invalid user type"},
        {"unlock: no name",
         [] {
             // The length stays 3 so that the null name is what the check meets.
             UnlockUserArgs a{kSession, nullptr, 3, nullptr, 0, 1};
             return Zym2UnlockUser(&a);
         },
         kBadInput, "\n NULL argument passed"},
        {"unlock: 32 characters",
         [] {
             UnlockUserArgs a{kSession, n32.c_str(), 32, nullptr, 0, 1};
             return Zym2UnlockUser(&a);
         },
         kBadInput, "\n Invalid username len [32] and Max len [31]\n"},
        {"unlock: partition name of 16",
         [] {
             UnlockUserArgs a{kSession, "cu1", 3, "PARTITION_123456", 16, 1};
             return Zym2UnlockUser(&a);
         },
         kBadInput, "\n Invalid partition name len [16] and Max len [15]\n"},
        {"set attributes: no template",
         [] {
             UserAttributesArgs a{kSession, "cu1", 3, nullptr, 0};
             return Zym2SetUserAttributes(&a);
         },
         kBadInput, "Args or contents of args are NULL"},
        {"set attributes: 32 characters",
         [] {
             // The template is valid and 10 is its true size, which leaves the name length as the
             // reason.
             UserAttributesArgs a{kSession, n32.c_str(), 32, tmpl.data(), 10};
             return Zym2SetUserAttributes(&a);
         },
         kBadInput, "\n\tError: Invalid user name length"},
        {"user information: no record", [] { return Zym2GetUserInfo(nullptr); }, kBadInput,
         "Args or contents of args are NULL"},
        {"user information: 32 characters",
         [] {
             UserInfoArgs a{kSession, n32.c_str(), 32, &info, buf, &u32a};
             return Zym2GetUserInfo(&a);
         },
         kBadInput, "\n\tError: Invalid user name length"},
        {"user information: no result area",
         [] {
             UserInfoArgs a{kSession, "cu1", 3, nullptr, buf, &u32a};
             return Zym2GetUserInfo(&a);
         },
         kBadInput, ""},
        {"crypto officer challenge without records",
         [] { return ZymGetChallengeCO(kSession, nullptr, nullptr, nullptr); }, kBadInput, ""},
        {"get token: no length",
         [] { return Zym2GetToken(kSession, 5, 1, "cu1", buf, nullptr, 0); }, kBadInput, ""},
        {"token information: no token",
         [] { return Zym2GetTokenInfo(kSession, nullptr, buf, &u32a); }, kBadInput, ""},
        {"approve: no approvals",
         [] { return Zym2ApproveToken(kSession, tok.data(), 0, nullptr, 1, nullptr, status); },
         kBadParams, ""},
        {"approve: no status",
         [] { return Zym2ApproveToken(kSession, tok.data(), 0, nullptr, 1, ap, nullptr); },
         kBadParams, ""},
        {"approve: no tokens",
         [] { return Zym2ApproveToken(kSession, nullptr, 1, nullptr, 1, ap, status); }, kBadParams,
         ""},
        {"approve: more than a request holds",
         [] {
             // 900 tokens of 80 bytes are 72000 bytes. Both buffers exist at the sizes announced,
             // so the total size is what gets refused.
             static Bytes many(80 * 900);
             static std::vector<ApprovalRecord> recs(1);
             return Zym2ApproveToken(kSession, nullptr, 900, many.data(), 1, recs.data(), status);
         },
         kTooBig, ""},
        {"list tokens: no length", [] { return Zym2ListTokens(kSession, buf, nullptr, &u32a); },
         kBadParams, ""},
        {"list tokens: no count",
         [] { return Zym2ListTokens3(kSession, 0, buf, &u32a, nullptr, nullptr); }, kBadParams, ""},
        {"delete tokens: flags 3", [] { return Zym2DeleteToken(kSession, tok.data(), 80, 3); },
         kBadParams, "Invalid Flags passed"},
        {"delete tokens: flags 8 without a token",
         [] { return Zym2DeleteToken(kSession, nullptr, 0, 8); }, kBadInput, ""},
        {"delete tokens: flags 8 with a part of a token",
         [] { return Zym2DeleteToken(kSession, tok.data(), 40, 8); }, kBadInput, ""},
        {"token timeouts: no outs", [] { return Zym2GetTokenTimeout(kSession, &t, nullptr); },
         kBadParams, ""},
        {"set token timeouts: flags 4 with -1",
         [] { return Zym2SetTokenTimeout(kSession, -1, 0, 4); }, kBadParams, ""},
        {"set token timeouts: flags 8 with -1",
         [] { return Zym2SetTokenTimeout(kSession, 0, -1, 8); }, kBadParams, ""},
    };
    // Hands the helper a way to read the hook's request count, since sent() belongs to the fixture
    // and the helper does not.
    expect_refused_unsent(rows, [this] { return sent().size(); });
}

}  // namespace
