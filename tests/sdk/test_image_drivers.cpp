// The update drivers with image, auth and signature files in a temporary
// directory, through a capturing hook: the pieces and flag words they send,
// the companion-file rules, the end statuses, and that every file they
// opened is closed again on every path (the process's descriptor count).
#include <dirent.h>

#include <fstream>

#include "capturing_hook.h"
#include "temp_dir.h"
#include "zym2_images.h"

namespace {

using namespace cases;

constexpr StatusCode kOpenFailed = 0x40000229;
constexpr StatusCode kReadFailed = 0x4000022a;
constexpr uint32_t kBegin = 0x1234;

// The count includes the dot entries and the descriptor opendir itself holds. Both are the same at
// each call, so only the difference between two counts has a meaning.
size_t open_descriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Every test starts with a 48-byte auth file and a 256-byte signature file. The descriptor count
// is taken after the base SetUp and compared before the base TearDown, so only what happens in
// between, across all calls of a test, can make it differ.
class ImageDrivers : public HookTest {
  protected:
    void SetUp() override {
        HookTest::SetUp();
        fds_ = open_descriptors();
        auth_ = pattern(48, 0xA0);
        sig_ = pattern(256, 0x50);
        write("auth", auth_);
        write("sig", sig_);
    }
    void TearDown() override {
        EXPECT_EQ(open_descriptors(), fds_) << "a file was left open";
        HookTest::TearDown();
    }
    // The temporary stream is destroyed at the end of its statement, so the data is flushed and
    // the descriptor closed before a driver opens the path. An existing file of that name is
    // replaced.
    std::string write(const std::string &name, const Bytes &b) {
        std::string p = dir_.file(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()),
                   static_cast<std::streamsize>(b.size()));
        return p;
    }
    std::string path(const std::string &name) const { return dir_.file(name); }

    // Runs `call` with stdout captured; returns what it printed.
    template <typename F>
    std::string quietly(F call, StatusCode expected) {
        // A wrong status is recorded without stopping, so the output is still collected; gtest
        // allows only one capture of stdout at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(call(), expected);
        return captured_stdout();
    }

    aw::TempDir dir_;
    Bytes auth_, sig_;

  private:
    size_t fds_ = 0;
};

// The words at 20 and 24 change meaning with the message: a begin has 0 and the caller's value, a
// piece has 0 and its length, and an end has the auth length and the signature length.
Bytes image_drivers_image_body(uint32_t flags, uint32_t at20, uint32_t at24) {
    return Layout(32).be32(8, flags).be32(12, kMasked).be32(20, at20).be32(24, at24);
}

TEST_F(ImageDrivers, PiecesAndFlagWords) {
    struct Form {
        const char *name;
        std::function<StatusCode(const char *image, const char *auth, const char *sig)> call;
        bool signed_image;
        // The begin and the later messages can carry different flags. 4 goes with a signature, 1
        // with the firmware flag argument and 2 with a bootloader, in its begin only: a signed
        // bootloader sends 4 + 2 = 6 and then 4. A firmware argument of 3 still adds just 1,
        // giving 5.
        uint32_t begin_flags, flags;
    };
    const Form forms[] = {
        {"firmware, flag and signature",
         [](const char *i, const char *a, const char *s) {
             return Zym2FirmwareUpdate3(kSession, i, kBegin, a, 48, 3, s, 256);
         },
         true, 5, 5},
        {"firmware, signature only",
         [](const char *i, const char *a, const char *s) {
             return Zym2FirmwareUpdate3(kSession, i, kBegin, a, 48, 0, s, 256);
         },
         true, 4, 4},
        {"firmware, flag only",
         [](const char *i, const char *a, const char *) {
             return Zym2FirmwareUpdateNew(kSession, i, kBegin, a, 48, 1);
         },
         false, 1, 1},
        {"firmware, plain",
         [](const char *i, const char *a, const char *) {
             return Zym2FirmwareUpdate(kSession, i, kBegin, a, 48);
         },
         false, 0, 0},
        {"bootloader, signed",
         [](const char *i, const char *a, const char *s) {
             return Zym2BootloaderUpdate2(kSession, i, kBegin, a, 48, s, 256);
         },
         true, 6, 4},
        {"bootloader, plain",
         [](const char *i, const char *a, const char *) {
             return Zym2BootloaderUpdate(kSession, i, kBegin, a, 48);
         },
         false, 2, 0},
    };
    struct Image {
        uint32_t size;
        std::vector<uint32_t> pieces;
    };
    // The sizes sit around the piece limit of 8160, which with the 32-byte body makes 8192. An
    // empty image has no piece at all, 8160 is not followed by an empty one, and 20000 - 2 * 8160
    // leaves 3680.
    const Image images[] = {
        {0, {}}, {8160, {8160}}, {8161, {8160, 1}}, {20000, {8160, 8160, 3680}}};
    for (const Image &img : images) {
        const Bytes data = pattern(img.size, 7);
        const std::string image = write("image", data);
        for (const Form &f : forms) {
            SCOPED_TRACE(std::string(f.name) + ", image of " + std::to_string(img.size));
            sent().clear();
            quietly(
                [&] { return f.call(image.c_str(), path("auth").c_str(), path("sig").c_str()); },
                0);
            // Begin and end add two messages to the pieces. The check must stop the test on
            // failure, because the loop below indexes sent() by piece.
            ASSERT_EQ(sent().size(), img.pieces.size() + 2);
            EXPECT_EQ(
                sent().front(),
                mgmt(150, kMasked, {image_drivers_image_body(f.begin_flags, 0, kBegin)}, {16}));
            uint32_t at = 0;
            for (size_t i = 0; i < img.pieces.size(); ++i) {
                uint32_t n = img.pieces[i];
                Bytes piece(data.begin() + at, data.begin() + at + n);
                EXPECT_EQ(sent()[i + 1],
                          mgmt(5, kMasked, {image_drivers_image_body(f.flags, 0, n), piece}, {16}));
                at += n;
            }
            // The auth data goes with each end, while the signature follows it only in signed
            // forms; in the others its length is 0.
            std::vector<Bytes> end_inputs = {
                image_drivers_image_body(f.flags, 48, f.signed_image ? 256 : 0), auth_};
            if (f.signed_image) end_inputs.push_back(sig_);
            EXPECT_EQ(sent().back(), mgmt(151, kMasked, end_inputs, {16}));
        }
    }
}

// The file must hold exactly the stated length, so one byte more or less is refused, and an auth
// file of 1500 bytes is refused even when its length is right. These checks come only after the
// image has gone out.
TEST_F(ImageDrivers, CompanionFilesMustHoldTheGivenLength) {
    const std::string image = write("image", pattern(100, 1));
    write("long_auth", pattern(49, 2));
    write("big_auth", pattern(1500, 2));
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        const char *text;
    };
    const Row rows[] = {
        {"auth file longer than the length",
         [&] {
             return Zym2FirmwareUpdate(kSession, image.c_str(), 1, path("long_auth").c_str(), 48);
         },
         "auth file read error"},
        {"auth file shorter than the length",
         [&] { return Zym2FirmwareUpdate(kSession, image.c_str(), 1, path("auth").c_str(), 49); },
         "auth file read error"},
        {"auth file above 1024 bytes, given its length",
         [&] {
             return Zym2FirmwareUpdate(kSession, image.c_str(), 1, path("big_auth").c_str(), 1500);
         },
         "auth file read error"},
        {"signature file of another length",
         [&] {
             return Zym2FirmwareUpdate3(kSession, image.c_str(), 1, path("auth").c_str(), 48, 0,
                                        path("sig").c_str(), 255);
         },
         "sign file read error"},
        {"bootloader signature file of another length",
         [&] {
             return Zym2BootloaderUpdate2(kSession, image.c_str(), 1, path("auth").c_str(), 48,
                                          path("sig").c_str(), 257);
         },
         "sign file read error"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sent().clear();
        std::string out = quietly(r.call, kReadFailed);
        EXPECT_NE(out.find(r.text), std::string::npos) << out;
        // The image went; no end follows.
        ASSERT_EQ(sent().size(), 2u);
        EXPECT_EQ(sent().back().opcode, 5);
    }
}

TEST_F(ImageDrivers, EndStatusesOfFirmwareAndBootloader) {
    const std::string image = write("image", pattern(10, 1));
    const std::string auth = path("auth");
    auto firmware = [&] {
        return Zym2FirmwareUpdate(kSession, image.c_str(), 1, auth.c_str(), 48);
    };
    auto bootloader = [&] {
        return Zym2BootloaderUpdate(kSession, image.c_str(), 1, auth.c_str(), 48);
    };
    // begin, chunk, end: only the end's answer varies.
    auto end_answers = [&](uint32_t word) {
        answer(reply_word(0));
        answer(reply_word(0));
        answer(reply_word(word));
    };
    // The same end status 250 is turned into 0 for firmware, without any text, but passed through
    // as a failure for the bootloader.
    end_answers(250);
    EXPECT_EQ(quietly(firmware, 0), "") << "a reboot is needed: firmware success";
    end_answers(250);
    EXPECT_NE(quietly(bootloader, 250).find("Zym2FirmwareUpdateEnd failed"), std::string::npos);
    end_answers(0x99);
    EXPECT_EQ(quietly(firmware, 0x99), "Zym2FirmwareUpdateEnd failed");
}

TEST_F(ImageDrivers, FailingMessagesEndTheSequence) {
    const std::string image = write("image", pattern(20000, 1));
    const std::string auth = path("auth");
    answer(reply_word(0x21));
    EXPECT_EQ(
        quietly([&] { return Zym2FirmwareUpdate(kSession, image.c_str(), 1, auth.c_str(), 48); },
                0x21),
        "Zym2FirmwareUpdateBegin failed");
    EXPECT_EQ(sent().size(), 1u);

    sent().clear();
    answer(reply_word(0x22));
    EXPECT_EQ(
        quietly([&] { return Zym2BootloaderUpdate(kSession, image.c_str(), 1, auth.c_str(), 48); },
                0x22),
        "\n\tStarting update process.  This may take several minutes.  Please wait."
        "Zym2BootloaderUpdateCommon(): 10930: Zym2BootloaderUpdateBegin failed\n");
    EXPECT_EQ(sent().size(), 1u);

    // The second piece fails: no third piece, no end.
    sent().clear();
    answer(reply_word(0));
    answer(reply_word(0));
    // This answer carries the failure in its own second field with an empty payload, not in a
    // reply built by reply_word. A full run of 20000 bytes would take five messages; this one
    // stops after three.
    answer(Answer{0, 0x23, {}});
    EXPECT_EQ(
        quietly([&] { return Zym2FirmwareUpdate(kSession, image.c_str(), 1, auth.c_str(), 48); },
                0x23),
        "Zym2FirmwareUpdateChunk failed");
    EXPECT_EQ(sent().size(), 3u);
}

// A path that cannot be opened gives kOpenFailed, and a null path or record gives 0x4000021c. Both
// are found before the first message, unlike a wrong length in the firmware and bootloader
// drivers. The fixture's descriptor count then shows that files opened before the failing one were
// closed.
TEST_F(ImageDrivers, FilesThatDoNotOpenAreRefusedAndTheOthersClosed) {
    const std::string image = write("image", pattern(10, 1));
    const std::string auth = path("auth"), sig = path("sig"), none = path("absent");
    struct Row {
        const char *name;
        std::function<StatusCode()> call;
        StatusCode expected;
        // Only the bootloader driver names the path it could not open. The whole output is
        // compared, so the text also shows that its start message has not yet been printed.
        std::string text;
    };
    const Row rows[] = {
        {"firmware image",
         [&] { return Zym2FirmwareUpdate(kSession, none.c_str(), 1, auth.c_str(), 48); },
         kOpenFailed, ""},
        {"firmware auth file",
         [&] { return Zym2FirmwareUpdate(kSession, image.c_str(), 1, none.c_str(), 48); },
         kOpenFailed, ""},
        {"firmware signature file",
         [&] {
             return Zym2FirmwareUpdate3(kSession, image.c_str(), 1, auth.c_str(), 48, 1,
                                        none.c_str(), 256);
         },
         kOpenFailed, ""},
        {"bootloader image",
         [&] { return Zym2BootloaderUpdate(kSession, none.c_str(), 1, auth.c_str(), 48); },
         kOpenFailed, "opening " + none + " failed \n"},
        {"bootloader signature file",
         [&] {
             return Zym2BootloaderUpdate2(kSession, image.c_str(), 1, auth.c_str(), 48,
                                          none.c_str(), 256);
         },
         kOpenFailed, "opening " + none + " failed \n"},
        {"application image",
         [&] {
             SmAppUpdateArgs a{kSession, 10, none.c_str(), sig.c_str(), 256, 0};
             return Zym2SmAppUpdate(&a);
         },
         kOpenFailed, ""},
        {"application signature file",
         [&] {
             SmAppUpdateArgs a{kSession, 10, image.c_str(), none.c_str(), 256, 0};
             return Zym2SmAppUpdate(&a);
         },
         kOpenFailed, ""},
        {"firmware without image path",
         [&] { return Zym2FirmwareUpdate(kSession, nullptr, 1, auth.c_str(), 48); }, 0x4000021c,
         ""},
        {"bootloader without auth path",
         [&] { return Zym2BootloaderUpdate(kSession, image.c_str(), 1, nullptr, 48); }, 0x4000021c,
         ""},
        {"application without record", [&] { return Zym2SmAppUpdate(nullptr); }, 0x4000021c, ""},
        {"application without signature path",
         [&] {
             SmAppUpdateArgs a{kSession, 10, image.c_str(), nullptr, 256, 0};
             return Zym2SmAppUpdate(&a);
         },
         0x4000021c, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(quietly(r.call, r.expected), r.text);
        EXPECT_TRUE(sent().empty());
    }
}

TEST_F(ImageDrivers, SecureMachineApplication) {
    const Bytes data = pattern(20000, 3);
    const std::string image = write("app", data);
    const std::string sig = path("sig");
    // The image length is given by the caller here. The last value, 0x101, shows up only in the
    // end message, as the single byte 1 at offset 21.
    SmAppUpdateArgs a{kSession, 20000, image.c_str(), sig.c_str(), 256, 0x101};
    EXPECT_EQ(Zym2SmAppUpdate(&a), 0u);
    ASSERT_EQ(sent().size(), 5u);
    // Each message fills in a copy, so the word at 24, the total length in the begin and the piece
    // length afterwards, does not carry over into the end, where it stays unset.
    const Layout body = Layout(68).be32(12, kMasked);
    EXPECT_EQ(sent()[0], mgmt(289, kMasked, {Layout(body).be32(24, 20000)}, {24}));
    // The 68-byte body and 8124 bytes of data again make 8192, and 20000 - 2 * 8124 = 3752 is the
    // rest.
    const uint32_t pieces[] = {8124, 8124, 3752};
    uint32_t at = 0;
    for (int i = 0; i < 3; ++i) {
        Bytes piece(data.begin() + at, data.begin() + at + pieces[i]);
        EXPECT_EQ(sent()[i + 1],
                  mgmt(290, kMasked, {Layout(body).be32(24, pieces[i]), piece}, {24}));
        at += pieces[i];
    }
    EXPECT_EQ(sent()[4], mgmt(291, kMasked, {Layout(body).u8(21, 1).be32(28, 256), sig_}, {24}));

    // A signature file of another length: nothing is sent.
    sent().clear();
    // This driver reads the signature file before its begin, whereas the firmware and bootloader
    // drivers find a wrong length only after the image.
    a.signature_len = 255;
    EXPECT_EQ(Zym2SmAppUpdate(&a), kReadFailed);
    EXPECT_TRUE(sent().empty());

    // Another update in progress: the begin's answer ends it.
    a.signature_len = 256;
    // The wait in the printed text comes from the word at offset 12 of the reply, here 30.
    answer(Answer{0, 184, reply_word(184, Layout(20).be32(12, 30)).payload});
    EXPECT_NE(quietly([&] { return Zym2SmAppUpdate(&a); }, 184).find("Try after 30 seconds"),
              std::string::npos);
    EXPECT_EQ(sent().size(), 1u);

    // A failing piece: no end.
    sent().clear();
    answer(reply_word(0));
    answer(reply_word(0x31));
    EXPECT_EQ(Zym2SmAppUpdate(&a), 0x31u);
    EXPECT_EQ(sent().size(), 2u);
}

}  // namespace
