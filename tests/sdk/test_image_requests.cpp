// The image-update messages in the direct build, through a capturing hook:
// the bytes of every message, the refusals that send nothing (the signing
// key's argument checks among them), and the Secure Machine application's
// "try again" answer.
#include <cstring>

#include "hook_tables.h"
#include "zym2_images.h"

namespace {

using namespace cases;

// Checks what the image-update calls put on the wire and what they hand back, using a hook that
// records requests and plays scripted answers in place of an HSM. The first test pairs calls with
// the header, body and data they must produce. The next two hold both sides of the size limits:
// one byte too many must send nothing, and the largest size must go out. The last two script
// answers and check which part of an answer becomes the return code. An answer is queued before
// the call that consumes it, and the record of sent requests is read afterwards.
constexpr StatusCode kImageRequestsBadInput = 0x4000021c;
constexpr StatusCode kTooBig = 0x40000232;

class ImageRequests : public HookTest {};

// The 32-byte body shared by begin, chunk and end, with the flags at byte 8 and the masked session
// at 12. The use of the last two words depends on the message: begin puts the image size at 24,
// chunk puts its byte count there, and end puts the auth length at 20 and the signature length at
// 24.
Bytes image_requests_image_body(uint32_t flags, uint32_t at20, uint32_t at24) {
    return Layout(32).be32(8, flags).be32(12, kMasked).be32(20, at20).be32(24, at24);
}

// The application messages use a longer body of 68 bytes with the session still at byte 12.
// Callers copy it and add their own fields: the size or count at 24 for begin and chunk, or a flag
// byte at 21 and the signature length at 28 for end.
Layout sm_app_body() {
    return Layout(68).be32(12, kMasked);
}

TEST_F(ImageRequests, EachMessageCarriesItsLayout) {
    // Static because the case lambdas capture nothing, so they can reach only objects with static
    // storage.
    static const Bytes data = pattern(10, 0x40), auth = pattern(20, 0xA0), sig = pattern(30, 0x50);
    static const Bytes key = pattern(64, 0x10), control = pattern(100, 0x20);
    static const Bytes sig512 = pattern(512, 0x70);
    // Bootloader calls add 2 to the caller's flag word and Secure Machine calls add 8. So 4 goes
    // out as 6 for a signed bootloader image, and 1 goes out as 9 for a Secure Machine begin.
    expect_layouts({
        {"firmware begin", [](void *) { return Zym2FirmwareUpdateBegin(kSession, 0x11); },
         mgmt(150, kMasked, {image_requests_image_body(0, 0, 0x11)}, {16})},
        {"firmware begin with flags",
         [](void *) { return Zym2FirmwareUpdateBegin2(kSession, 0x11, 5); },
         mgmt(150, kMasked, {image_requests_image_body(5, 0, 0x11)}, {16})},
        {"bootloader begin adds bit 1",
         [](void *) { return Zym2BootloaderUpdateBegin(kSession, 7); },
         mgmt(150, kMasked, {image_requests_image_body(2, 0, 7)}, {16})},
        {"bootloader begin with a signature",
         [](void *) { return Zym2BootloaderUpdateBegin2(kSession, 7, 4); },
         mgmt(150, kMasked, {image_requests_image_body(6, 0, 7)}, {16})},
        {"Secure Machine begin adds bit 3",
         [](void *) { return Zym2SecureMachineUpdateBegin(kSession, 9, 1); },
         mgmt(150, kMasked, {image_requests_image_body(9, 0, 9)}, {16})},
        {"chunk", [](void *) { return Zym2FirmwareUpdateChunk(kSession, data.data(), 10); },
         mgmt(5, kMasked, {image_requests_image_body(0, 0, 10), data}, {16})},
        {"chunk with flags",
         [](void *) { return Zym2FirmwareUpdateChunk2(kSession, data.data(), 10, 4); },
         mgmt(5, kMasked, {image_requests_image_body(4, 0, 10), data}, {16})},
        {"Secure Machine chunk",
         [](void *) { return Zym2SecureMachineUpdateChunk(kSession, data.data(), 10, 0); },
         mgmt(5, kMasked, {image_requests_image_body(8, 0, 10), data}, {16})},
        {"end", [](void *) { return Zym2FirmwareUpdateEnd(kSession, auth.data(), 20, 1); },
         mgmt(151, kMasked, {image_requests_image_body(1, 20, 0), auth}, {16})},
        {"end with a signature",
         [](void *) {
             // Auth data and signature follow the body back to back, so only the lengths 20 and 30
             // in the body tell where one ends and the other starts.
             return Zym2FirmwareUpdateEnd2(kSession, auth.data(), 20, 5, sig.data(), 30);
         },
         mgmt(151, kMasked, {image_requests_image_body(5, 20, 30), auth, sig}, {16})},
        {"Secure Machine end",
         [](void *) {
             return Zym2SecureMachineUpdateEnd(kSession, auth.data(), 20, 4, sig.data(), 30);
         },
         mgmt(151, kMasked, {image_requests_image_body(12, 20, 30), auth, sig}, {16})},
        {"application begin", [](void *) { return Zym2SmAppUpdateBegin(kSession, 0x2000); },
         mgmt(289, kMasked, {Layout(sm_app_body()).be32(24, 0x2000)}, {24})},
        {"application chunk",
         [](void *) { return Zym2SmAppUpdateChunk(kSession, data.data(), 10); },
         mgmt(290, kMasked, {Layout(sm_app_body()).be32(24, 10), data}, {24})},
        {"application end", [](void *) { return Zym2SmAppUpdateEnd(kSession, sig.data(), 30, 1); },
         mgmt(291, kMasked, {Layout(sm_app_body()).u8(21, 1).be32(28, 30), sig}, {24})},
        {"image delete", [](void *) { return Zym2SmImageDelete(kSession); },
         mgmt(305, kMasked, {Layout(32).be32(12, kMasked)}, {16})},
        {"application delete", [](void *) { return Zym2SmAppDelete(kSession); },
         mgmt(294, kMasked, {Layout(32).be32(12, kMasked)}, {})},
        {"signing key: no session in the body",
         [](void *) {
             // Only 256 of the 512 signature bytes are passed, so the expected message cuts the
             // pattern there. The body is 28 bytes, with the key length at 20 and the signature
             // length at 24.
             return Zym2ImportMCOFwSigningPubKey(kSession, key.data(), 64, sig512.data(), 256);
         },
         mgmt(257, kMasked,
              {Layout(28).be32(20, 64).be32(24, 256), key,
               Bytes(sig512.begin(), sig512.begin() + 256)},
              {16})},
        {"signing key without signature",
         [](void *) { return Zym2ImportMCOFwSigningPubKey(kSession, key.data(), 64, nullptr, 0); },
         mgmt(257, kMasked, {Layout(28).be32(20, 64), key}, {16})},
        {"update permission",
         [](void *) {
             // This body carries its two lengths but no session word at byte 12; the masked
             // session is expected in the header alone.
             return Zym2AllowFWUpdate(kSession, control.data(), 100, sig512.data(), 512);
         },
         mgmt(308, kMasked, {Layout(32).be32(20, 100).be32(24, 512), control, sig512}, {16})},
    });
}

// The size refusals follow from a limit of 8192 bytes for body and data together: 32 + 8161, 68 +
// 8125 and 28 + 8000 + 165 each make 8193.
TEST_F(ImageRequests, RefusedBeforeAnythingIsSent) {
    // Longer than the largest length passed below, 8161, so the oversized rows still name real
    // memory.
    static const Bytes big = pattern(8200, 1);
    // The permission call has limits of its own, 4096 bytes of control message and 512 of
    // signature. Passing them gives the bad-input code and a printed message, not the too-big
    // code.
    expect_refused({
        {"chunk without data", [] { return Zym2FirmwareUpdateChunk(kSession, nullptr, 0); },
         kImageRequestsBadInput, ""},
        {"chunk of 8161 bytes", [] { return Zym2FirmwareUpdateChunk(kSession, big.data(), 8161); },
         kTooBig, ""},
        {"application chunk without data",
         [] { return Zym2SmAppUpdateChunk(kSession, nullptr, 4); }, kImageRequestsBadInput, ""},
        {"application chunk of 8125 bytes",
         [] { return Zym2SmAppUpdateChunk(kSession, big.data(), 8125); }, kTooBig, ""},
        {"end without auth data", [] { return Zym2FirmwareUpdateEnd(kSession, nullptr, 4, 0); },
         kImageRequestsBadInput, ""},
        {"signing key NULL with a length",
         [] { return Zym2ImportMCOFwSigningPubKey(kSession, nullptr, 64, big.data(), 8); },
         kImageRequestsBadInput, ""},
        {"signing key empty",
         [] { return Zym2ImportMCOFwSigningPubKey(kSession, big.data(), 0, big.data(), 8); },
         kImageRequestsBadInput, ""},
        {"signing key with a NULL signature of 8 bytes",
         [] { return Zym2ImportMCOFwSigningPubKey(kSession, big.data(), 64, nullptr, 8); },
         kImageRequestsBadInput, ""},
        {"signing key and signature above 8192 bytes in all",
         [] { return Zym2ImportMCOFwSigningPubKey(kSession, big.data(), 8000, big.data(), 165); },
         kTooBig, ""},
        {"permission without control message",
         [] { return Zym2AllowFWUpdate(kSession, nullptr, 10, big.data(), 8); },
         kImageRequestsBadInput, "\n Invalid control message \r"},
        {"permission with an empty control message",
         [] { return Zym2AllowFWUpdate(kSession, big.data(), 0, big.data(), 8); },
         kImageRequestsBadInput, "\n Invalid control message \r"},
        {"permission with 4097 bytes of control message",
         [] { return Zym2AllowFWUpdate(kSession, big.data(), 4097, big.data(), 8); },
         kImageRequestsBadInput, "\n Invalid control message \r"},
        {"permission without signature",
         [] { return Zym2AllowFWUpdate(kSession, big.data(), 10, nullptr, 0); },
         kImageRequestsBadInput, "\n\tInvalid signature \r"},
        {"permission with a 513-byte signature",
         [] { return Zym2AllowFWUpdate(kSession, big.data(), 10, big.data(), 513); },
         kImageRequestsBadInput, "\n\tInvalid signature \r"},
    });
}

// The counterpart of the refusals, each call one byte below the refused length. The first three
// fill the 8192 bytes exactly, as in 68 + 8124.
TEST_F(ImageRequests, LargestPiecesAndInputsThatStillGo) {
    static const Bytes big = pattern(8200, 1);
    EXPECT_EQ(Zym2FirmwareUpdateChunk(kSession, big.data(), 8160), 0u);
    EXPECT_EQ(Zym2SmAppUpdateChunk(kSession, big.data(), 8124), 0u);
    EXPECT_EQ(Zym2ImportMCOFwSigningPubKey(kSession, big.data(), 8000, big.data(), 164), 0u);
    EXPECT_EQ(Zym2AllowFWUpdate(kSession, big.data(), 4096, big.data(), 512), 0u);
    // Must be an ASSERT, since the lines below index four requests.
    ASSERT_EQ(sent().size(), 4u);
    EXPECT_EQ(sent()[0].dlen, 8192);
    EXPECT_EQ(sent()[1].dlen, 8192);
    EXPECT_EQ(sent()[2].dlen, 8192);
    // 4640 bytes, well short of 8192: here the limits of the two parts bind, not the message size.
    EXPECT_EQ(sent()[3].dlen, 32 + 4096 + 512);
}

TEST_F(ImageRequests, DeletesReturnTheStatusNotTheReplyWord) {
    // The word 0x99 sits in the reply's payload while transport result and status are both 0, so a
    // delete reports success.
    answer(reply_word(0x99));
    EXPECT_EQ(Zym2SmImageDelete(kSession), 0u);
    answer(Answer{0, 0x99, {}});
    EXPECT_EQ(Zym2SmImageDelete(kSession), 0x99u);
    answer(Answer{0, 0x98, {}});
    EXPECT_EQ(Zym2SmAppDelete(kSession), 0x98u);
    // The first field is the transport's own result, and it is returned as it is.
    answer(Answer{0x40000046, 0, {}});
    EXPECT_EQ(Zym2SmAppDelete(kSession), 0x40000046u);
    // The other messages return the reply word.
    answer(reply_word(0x97));
    EXPECT_EQ(Zym2FirmwareUpdateBegin(kSession, 1), 0x97u);
}

TEST_F(ImageRequests, ApplicationUpdateInProgressSaysWhenToTryAgain) {
    // The answer carries 184 both as status and as reply word. The wait of 16 seconds is at byte
    // 12 of the layout, which reply_word places behind the 4-byte word.
    Answer busy{0, 184, reply_word(184, Layout(20).be32(12, 16)).payload};
    answer(busy);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2SmAppUpdateBegin(kSession, 100), 184u);
    // The second number is the wait plus 10, so 16 gives 26.
    EXPECT_EQ(captured_stdout(),
              "\nZym2SmAppUpdate: Sm-App update is in progress,Try after 16 seconds, not less "
              "than 26 seconds\n");

    // Any other refusal prints nothing.
    answer(reply_word(185));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Zym2SmAppUpdateBegin(kSession, 100), 185u);
    EXPECT_EQ(captured_stdout(), "");
}

}  // namespace
