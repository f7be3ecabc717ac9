// imSymKey and exSymKey through the daemon on three simulated nodes: known
// key bytes in, the same bytes out, by the HSM's wrap and by the host's;
// the DES expansion by FIPS state; owner-only output files; the refusals,
// which send nothing.
#include "transfer_rig.h"
#include "zym2_msg.h"

namespace keytest {
namespace {

// Gives k||k||k, so an 8-byte DES key becomes the 24 bytes of a triple-DES key.
Bytes cat3(const Bytes &k) {
    Bytes out;
    for (int i = 0; i < 3; ++i) out.insert(out.end(), k.begin(), k.end());
    return out;
}

// Adds a batch import to the transfer fixture. The tests import first, then use the returned
// handles in a second script, since a handle is known only once the first run's screen has been
// read.
class SymKeys : public TransferSuite {
  protected:
    // Imports each file with -w 4 (or the given options) and gives the handles.
    std::vector<uint64_t> import_all(const std::vector<std::string> &lines) {
        // The lines run exactly as given, with only a line feed added, so each must name its own
        // wrapping key. They go through one run, and handles are collected in the order printed,
        // so h[i] belongs to lines[i] only if every import succeeded.
        std::string script;
        for (const auto &l : lines) script += l + "\n";
        std::string screen = run_logged_in(script);
        std::vector<uint64_t> h = handles_after(screen, "Symmetric Key Imported.  Key Handle: ");
        // A fatal ASSERT cannot be used in a function that returns a value. The failure is only
        // recorded here, so callers must check the size themselves before they index the result.
        EXPECT_EQ(h.size(), lines.size()) << screen;
        return h;
    }
};

// The name serves as key file name, key label and trace text, and with ".out" added as the export
// file. The type is the number passed to -t and len is the key length in bytes.
struct SymCase {
    const char *name;
    uint32_t type;
    size_t len;
};

TEST_F(SymKeys, EveryTypeComesBackByteForByte) {
    // Covers the three AES lengths, a full triple-DES key and two generic secrets. The last one,
    // 4096 bytes, is the largest file accepted; RefusalsSendNothing tries 4097.
    const SymCase cases[] = {{"aes128", 31, 16}, {"aes192", 31, 24},  {"aes256", 31, 32},
                             {"des3", 21, 24},   {"generic", 16, 40}, {"generic4096", 16, 4096}};
    std::vector<std::string> imports;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The second argument differs per case, so each key has its own bytes. aes192 and des3 are
        // both 24 bytes long, and only this difference would reveal that their handles had been
        // swapped.
        put(cases[i].name, pattern(cases[i].len, static_cast<uint8_t>(0x30 + i)));
        imports.push_back("imSymKey -t " + std::to_string(cases[i].type) + " -f " +
                          dir_.file(cases[i].name) + " -w 4 -l " + cases[i].name);
    }
    std::vector<uint64_t> h = import_all(imports);
    // Stops before the loops below pair h[i] with cases[i].
    ASSERT_EQ(h.size(), std::size(cases));
    std::string exports;
    for (size_t i = 0; i < h.size(); ++i)
        exports += "exSymKey -k " + std::to_string(h[i]) + " -w 4 -out " +
                   dir_.file(std::string(cases[i].name) + ".out") + "\n";
    std::string screen = run_logged_in(exports);
    for (size_t i = 0; i < h.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Bytes want = pattern(cases[i].len, static_cast<uint8_t>(0x30 + i));
        // The value on the node is checked apart from the exported file. Otherwise an error on
        // import that the export happened to undo would go unnoticed.
        EXPECT_EQ(node_value(h[i]), want);
        EXPECT_EQ(get(std::string(cases[i].name) + ".out"), want) << screen;
        EXPECT_EQ(mode_of(std::string(cases[i].name) + ".out"), 0600u);
        EXPECT_NE(screen.find("\n\nExported Symmetric Key written to file \"" +
                              dir_.file(std::string(cases[i].name) + ".out") + "\"\n"),
                  std::string::npos);
    }
}

// A known KEK K entered by the shell lets the host wrap and unwrap: the
// HSM's and the host's steps are interchangeable for both mechanisms.
TEST_F(SymKeys, HsmAndHostStepsAgreeUnderAKnownKek) {
    const Bytes kek = pattern(32, 0x11), target = pattern(24, 0x52);
    put("kek", kek);
    put("target", target);
    // K is entered under wrapping key 4, so from here on the same KEK exists both inside the HSM
    // and in the host's file.
    std::vector<uint64_t> k = import_all({"imSymKey -t 31 -f " + dir_.file("kek") + " -w 4 -l K"});
    ASSERT_EQ(k.size(), 1u);
    const std::string K = std::to_string(k[0]);
    // -w names the HSM's copy of the KEK and -wk the file with the same bytes. The import can only
    // give back the target if the host's wrap and the HSM's unwrap agree.
    std::vector<uint64_t> t = import_all({"imSymKey -t 31 -f " + dir_.file("target") + " -w " + K +
                                          " -wk " + dir_.file("kek") + " -l T"});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(node_value(t[0]), target);
    const std::string T = std::to_string(t[0]);
    // Each pair is an output file name and the extra export options: the default mechanism and
    // mechanism 4, each without and with the host's key file. KEK is a placeholder, because the
    // directory is not known until the test runs.
    const char *const variants[][2] = {
        {"m6", ""}, {"m4", " -m 4"}, {"wk6", " -wk KEK"}, {"wk4", " -m 4 -wk KEK"}};
    std::string script;
    for (const auto &v : variants) {
        // Variants that do not contain KEK pass through unchanged.
        std::string opts =
            std::regex_replace(std::string(v[1]), std::regex("KEK"), dir_.file("kek"));
        script += "exSymKey -k " + T + " -w " + K + opts + " -out " + dir_.file(v[0]) + "\n";
    }
    std::string screen = run_logged_in(script);
    for (const auto &v : variants) EXPECT_EQ(get(v[0]), target) << v[0] << screen;
}

// The old file is longer than the 16-byte key and readable by others. If the export did not
// truncate it, 84 old bytes would follow the key; if it kept the old mode, the key would be
// readable by every user.
TEST_F(SymKeys, OutputOverAnExistingWideFileIsOwnerOnly) {
    put("k", pattern(16, 3));
    std::vector<uint64_t> h = import_all({"imSymKey -t 31 -f " + dir_.file("k") + " -w 4 -l o"});
    ASSERT_EQ(h.size(), 1u);
    put("out", Bytes(100, 0xEE));
    // Set explicitly, so that the starting mode does not depend on the umask of the test run.
    ASSERT_EQ(chmod(dir_.file("out").c_str(), 0644), 0);
    run_logged_in("exSymKey -k " + std::to_string(h[0]) + " -w 4 -out " + dir_.file("out") + "\n");
    EXPECT_EQ(get("out"), pattern(16, 3));
    EXPECT_EQ(mode_of("out"), 0600u);
}

TEST_F(SymKeys, RefusalsSendNothing) {
    put("big", pattern(4097, 1));
    put("k16", pattern(16, 2));
    // AES keys are 16, 24 or 32 bytes, so a 20-byte file cannot be one.
    put("wk20", pattern(20, 3));
    const std::string big = dir_.file("big"), k16 = dir_.file("k16");
    // The export rows use handle 7 without creating such a key, because the refusal must come
    // before the handle is looked up. An unreadable key file gives the same message as a missing
    // -f. A wrong number and plain text after -m also share one message. exSymKey with no options
    // at all reports the missing -k first.
    const Refusal cases[] = {
        {"file over 4096", "imSymKey -t 16 -f " + big + " -w 4 -l x",
         "\n\tError: Key file " + big + " is larger than 4096 bytes.\n", false},
        {"20-byte host key", "imSymKey -t 31 -f " + k16 + " -w 4 -l x -wk " + dir_.file("wk20"),
         "\nInvalid file. Should be an AES key", false},
        {"m_value text", "imSymKey -t 31 -f " + k16 + " -w 4 -l x -m_value 2x",
         "\n\tInvalid value provided for m_value", false},
        {"use_key 300", "imSymKey -t 31 -f " + k16 + " -w 4 -l x -use_key_mvalue 300",
         "\n\tInvalid value provided for use_key_mvalue", false},
        {"no type", "imSymKey -f " + k16 + " -w 4 -l x", "\n\tError: Key type (-t) is missing.",
         true},
        {"no wrapping key", "imSymKey -t 31 -f " + k16 + " -l x",
         "\n\tError: wrapping key handle (-w) is missing.", true},
        {"no label", "imSymKey -t 31 -f " + k16 + " -w 4", "\n\tError: Key label (-l) is missing.",
         true},
        {"unreadable file", "imSymKey -t 31 -f " + dir_.file("none") + " -w 4 -l x",
         "\n\tError: Key filename (-f) is missing.", true},
        {"exclusive M values",
         "imSymKey -t 31 -f " + k16 + " -w 4 -l x -m_value 1 -use_key_mvalue 1",
         "\n\t Error: -m_value and -manage_key_mvalue,use_key_mvalue are mutually exclusive \r",
         true},
        {"timeout alone", "imSymKey -t 31 -f " + k16 + " -w 4 -l x -timeout 3",
         "\n\tError: Minimum servers (-min_srv) option is missing", true},
        {"export -m 5", "exSymKey -k 7 -w 4 -out x -m 5",
         "\n\tError: Invalid wrapping mechanism is passed.", true},
        {"export -m x", "exSymKey -k 7 -w 4 -out x -m x",
         "\n\tError: Invalid wrapping mechanism is passed.", true},
        {"export no key", "exSymKey", "\n\tError: Handle of key to export (-k) is missing.", true},
        {"export no wrapping key", "exSymKey -k 7 -out x",
         "\n\tError: Handle of wrapping Key (-w) is missing.", true},
        {"export no file", "exSymKey -k 7 -w 4", "\n\tError: Key File (-out) is missing.", true},
        {"export 20-byte host key", "exSymKey -k 7 -w 4 -out x -wk " + dir_.file("wk20"),
         "\nInvalid file. Should be an AES key", false},
    };
    expect_refusals(cases);
}

// Type 5 gets past the option checks and fails when the unwrap template is created, so the screen
// shows a result code and not a usage message. The text for 0x81 is taken from the library, so
// this test does not fix its wording.
TEST_F(SymKeys, UnknownKeyTypeFailsAtTheTemplate) {
    put("k16", pattern(16, 2));
    std::string screen = run_logged_in("imSymKey -t 5 -f " + dir_.file("k16") + " -w 4 -l x\n");
    EXPECT_NE(screen.find("\n\tZym3CreateUnwrapTemplate5 returned: 0x81 \n\n\t" +
                          std::string(Zym2ResultAsString(0x81)) + "\n"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("Symmetric Key Imported"), std::string::npos);
}

// Outside FIPS mode an 8-byte DES key becomes K||K||K; in FIPS mode the
// eight bytes go as given, and the HSM judges them.
template <uint8_t Fips>
class DesImport : public TransferSuiteIn<Fips> {
  protected:
    // Both FIPS states run this same command, so a different outcome can come only from the
    // template argument. The this-> prefix is required because the base class depends on that
    // argument, and unqualified names would not be looked up in it.
    std::string import_des() {
        this->put("des", pattern(8, 0x40));
        return this->run_logged_in("imSymKey -t 21 -f " + this->dir_.file("des") +
                                   " -w 4 -l des\n");
    }
};
using DesOutsideFips = DesImport<0>;
using DesInFips = DesImport<2>;

TEST_F(DesOutsideFips, EightBytesBecomeThreeCopies) {
    std::string screen = import_des();
    EXPECT_NE(screen.find("\n\tCurrent FIPS mode is: 00000000\n"), std::string::npos) << screen;
    std::vector<uint64_t> h = handles_after(screen, "Symmetric Key Imported.  Key Handle: ");
    ASSERT_EQ(h.size(), 1u) << screen;
    // The node must hold 24 bytes although the file had 8, so the expansion took place before the
    // key was sent.
    EXPECT_EQ(node_value(h[0]), cat3(pattern(8, 0x40)));
}

TEST_F(DesInFips, EightBytesGoAsGiven) {
    std::string screen = import_des();
    EXPECT_NE(screen.find("\n\tCurrent FIPS mode is: 00000002\n"), std::string::npos) << screen;
    // The nodes refuse an 8-byte triple-DES value.
    EXPECT_NE(screen.find(" status: 0x000000aa : "), std::string::npos) << screen;
    // The status above comes from the nodes, so here the import was sent and then rejected, unlike
    // the cases in RefusalsSendNothing. No handle may be reported for it.
    EXPECT_EQ(screen.find("Symmetric Key Imported"), std::string::npos) << screen;
}

}  // namespace
}  // namespace keytest
