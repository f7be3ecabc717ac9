// Image updates of the direct build against a simulated node: the drivers
// read the image and its auth file from the test's folder and stream them;
// the auth data is HMAC-SHA-256 of the image under the cluster's firmware
// key, made on the host with OpenSSL.
#include <openssl/hmac.h>

#include "admin_round_trip.h"
#include "zym2_images.h"

namespace admintrip {

namespace {

// Runs whole image updates from files or single messages to a simulated node, then asks the node
// which versions it now reports. The fixture builds an image with a version line, computes its
// auth data with the node's default firmware key and writes both to the test's folder for the
// drivers to read. The tests cover accepted and refused images, the begin, chunk, end order, a
// node that wants a reboot, and the Secure Machine image and application. Begin opens a sequence
// on the node, and end or a refused chunk closes it.
constexpr uint32_t kBadImage = 0xBA, kRebootNeeded = 250, kInProgress = 184;

// Adds image building to the round-trip fixture, which supplies the session, the simulated node
// and the folder.
class ImageTrip : public AdminRoundTrip {
  protected:
    // An image whose first line is `version`, `size` bytes in all.
    static Bytes image(const std::string &version, size_t size) {
        Bytes b(version.begin(), version.end());
        b.push_back('\n');
        // Filler that varies with the position: after a 14-character version and its newline, byte
        // 15 is 15 * 29 = 435, stored as 179.
        for (size_t i = b.size(); i < size; ++i) b.push_back(static_cast<uint8_t>(i * 29));
        // Matters only when the version line is longer than `size`; it then cuts the image to the
        // promised length.
        b.resize(size);
        return b;
    }
    // The key must be the one the simulated node holds, or each image here would be refused. The
    // result is 32 bytes, the length of a SHA-256 digest.
    static Bytes auth_of(const Bytes &img) {
        std::vector<uint8_t> key = hsmsim::default_cluster_keys().firmware_key;
        Bytes mac(32);
        unsigned n = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), img.data(), img.size(),
             mac.data(), &n);
        EXPECT_EQ(n, 32u);
        return mac;
    }
    std::string file(const std::string &name, const Bytes &content) {
        std::string path = dir_.file(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a driver opens the path. Writing the same name again replaces the old content.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    }
    StatusCode firmware_update(const Bytes &img, const Bytes &auth) {
        std::string i = file("image.bin", img), a = file("auth.bin", auth);
        // The driver's output is captured only to keep it out of the test log; the capture has to
        // end before another one may start.
        testing::internal::CaptureStdout();
        StatusCode rc = Zym2FirmwareUpdate(session_, i.c_str(), static_cast<uint32_t>(img.size()),
                                           a.c_str(), static_cast<uint32_t>(auth.size()));
        testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(ImageTrip, AFirmwareImageChangesTheVersionTheNodeReports) {
    Bytes img = image("3.01.00.00-sim", 20000);
    ASSERT_EQ(firmware_update(img, auth_of(img)), 0u);
    EXPECT_STREQ(hsm_info().build_number, "3.01.00.00-sim");
    // The length goes in as the capacity, and the zeroed buffer keeps the string terminated for
    // the comparison.
    uint8_t fw[64] = {};
    uint32_t len = sizeof fw;
    ASSERT_EQ(Zym2FWVersion(session_, fw, &len), 0u);
    EXPECT_STREQ(reinterpret_cast<char *>(fw), "3.01.00.00-sim");
}

TEST_F(ImageTrip, AnImageThatDoesNotMatchItsAuthDataIsRefusedAtTheEnd) {
    Bytes img = image("3.02.00.00-sim", 20000);
    Bytes auth = auth_of(img);
    Bytes flipped = img;
    // Byte 12345 lies far behind the version line, so only the auth data can reveal the change.
    flipped[12345] ^= 0x01;
    EXPECT_EQ(firmware_update(flipped, auth), kBadImage);
    // The size passed is that of the cut image, 16000, so size and file agree and the auth data
    // alone is wrong.
    Bytes cut(img.begin(), img.begin() + 16000);
    EXPECT_EQ(firmware_update(cut, auth), kBadImage);
    // Here the auth data matches, which shows that the missing version line is a reason for
    // refusal by itself.
    Bytes no_line(20000, 'x');
    EXPECT_EQ(firmware_update(no_line, auth_of(no_line)), kBadImage) << "no version line";
    EXPECT_STREQ(hsm_info().build_number, "2.09.07.02-sim") << "unchanged";
}

TEST_F(ImageTrip, OneFlagWordForTheWholeSequence) {
    const uint8_t chunk[100] = {};
    EXPECT_EQ(Zym2FirmwareUpdateChunk2(session_, chunk, sizeof chunk, 1), 0x82u)
        << "no begin yet";
    ASSERT_EQ(Zym2FirmwareUpdateBegin2(session_, 100, 1), 0u);
    ASSERT_EQ(Zym2FirmwareUpdateChunk2(session_, chunk, sizeof chunk, 1), 0u);
    // The sequence was begun with flag word 1, and this chunk comes with 0.
    EXPECT_EQ(Zym2FirmwareUpdateChunk2(session_, chunk, sizeof chunk, 0), 0x81u);
    Bytes auth(32, 0);
    EXPECT_EQ(Zym2FirmwareUpdateEnd(session_, auth.data(), 32, 1), 0x82u)
        << "the refused chunk ended the sequence";
}

TEST_F(ImageTrip, SignedImagesAndTheBootloaderWithARebootNeeded) {
    Bytes img = image("3.03.00.00-sim", 9000);
    std::string i = file("image.bin", img), a = file("auth.bin", auth_of(img)),
                s = file("sig.bin", Bytes(256, 0x77));
    testing::internal::CaptureStdout();
    // The caller passes 1 and the driver adds 4 because a signature is present.
    EXPECT_EQ(Zym2FirmwareUpdate3(session_, i.c_str(), 9000, a.c_str(), 32, 1, s.c_str(), 256), 0u)
        << "flag word 5 in every message";
    // From here on the node answers a finished update with 250, and the two drivers below treat
    // that differently.
    sim_.node(0).update([](hsmsim::NodeConfig &c) { c.update_needs_reboot = true; });
    Bytes boot = image("1.5.0", 3000);
    std::string bi = file("boot.bin", boot), ba = file("boot-auth.bin", auth_of(boot));
    EXPECT_EQ(Zym2BootloaderUpdate(session_, bi.c_str(), 3000, ba.c_str(), 32), kRebootNeeded)
        << "the bootloader driver takes 250 as a failure";
    Bytes img2 = image("3.04.00.00-sim", 100);
    std::string i2 = file("image2.bin", img2), a2 = file("auth2.bin", auth_of(img2));
    EXPECT_EQ(Zym2FirmwareUpdate(session_, i2.c_str(), 100, a2.c_str(), 32), 0u)
        << "the firmware driver takes 250 as success";
    testing::internal::GetCapturedStdout();
    HsmInfo info = hsm_info();
    // The bootloader version has changed although its driver returned 250: that code reports a
    // pending reboot, not an image that was dropped.
    EXPECT_STREQ(info.bootloader_version, "1.5.0");
    EXPECT_STREQ(info.build_number, "3.04.00.00-sim");
}

TEST_F(ImageTrip, SecureMachineImageAndApplication) {
    Bytes img = image("2.0.0", 5000);
    Bytes auth = auth_of(img);
    ASSERT_EQ(Zym2SecureMachineUpdateBegin(session_, 5000, 0), 0u);
    // 5000 bytes fit into one chunk, so the sequence needs no loop.
    ASSERT_EQ(Zym2SecureMachineUpdateChunk(session_, img.data(), 5000, 0), 0u);
    ASSERT_EQ(Zym2SecureMachineUpdateEnd(session_, auth.data(), 32, 0, nullptr, 0), 0u);
    EXPECT_STREQ(hsm_info().sm_version, "2.0.0");
    ASSERT_EQ(Zym2SmImageDelete(session_), 0u);
    EXPECT_STREQ(hsm_info().sm_version, "");

    // One application update at a time.
    ASSERT_EQ(Zym2SmAppUpdateBegin(session_, 10), 0u);
    std::string out;
    testing::internal::CaptureStdout();
    // The refused begin leaves the first update open, which is why the chunk and end below still
    // succeed.
    EXPECT_EQ(Zym2SmAppUpdateBegin(session_, 10), kInProgress);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Try after 30 seconds, not less than 40 seconds"), std::string::npos) << out;
    const uint8_t part[10] = {1, 2, 3};
    ASSERT_EQ(Zym2SmAppUpdateChunk(session_, part, 10), 0u);
    const uint8_t sig[64] = {};
    ASSERT_EQ(Zym2SmAppUpdateEnd(session_, sig, sizeof sig, 0), 0u);
    EXPECT_EQ(Zym2SmAppUpdateEnd(session_, sig, sizeof sig, 0), 0x82u) << "ended";

    // The driver with files: the begin value is the image's size.
    Bytes app = image("app", 9000);
    // 9000 bytes are more than the 8124 one application chunk may carry, so the driver has to
    // split the file.
    std::string ap = file("app.bin", app), sp = file("app.sig", Bytes(128, 3));
    SmAppUpdateArgs args{session_, 9000, ap.c_str(), sp.c_str(), 128, 0};
    EXPECT_EQ(Zym2SmAppUpdate(&args), 0u);
    EXPECT_EQ(Zym2SmAppDelete(session_), 0u);

    const uint8_t key[32] = {9}, control[40] = {1}, csig[64] = {2};
    EXPECT_EQ(Zym2ImportMCOFwSigningPubKey(session_, key, sizeof key, csig, sizeof csig), 0u);
    EXPECT_EQ(Zym2AllowFWUpdate(session_, control, sizeof control, csig, sizeof csig), 0u);
}

}  // namespace

}  // namespace admintrip
