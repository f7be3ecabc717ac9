// findKey, findSingleKey, getKeyInfo, deleteKey, getAttribute, setAttribute
// and the masked and parked objects through the daemon and three simulated
// nodes, on keys made by the shell or given to the nodes directly.
#include <algorithm>

#include "key_material.h"
#include "key_rig.h"
#include "zym2_attributes.h"
#include "zym2_status.h"

namespace keytest {
namespace {

// The single capture group is the new key's decimal handle. One run can make several keys, so the
// tests check how many handles came back before they index the list.
constexpr const char *kSymCreated = "\n\tSymmetric Key Created.  Key Handle: ([0-9]+)\n";

// Encodes one attribute as the nodes take it: the id in four bytes, the length in four bytes, both
// high byte first, then the value. A one-byte value {1} thus gives nine bytes, the length reading
// 00 00 00 01, and an empty value gives the eight header bytes alone. Blocks of several attributes
// are made by appending one entry to another.
std::vector<uint8_t> entry(uint32_t id, const std::vector<uint8_t> &v) {
    std::vector<uint8_t> e = {uint8_t(id >> 24),       uint8_t(id >> 16),
                              uint8_t(id >> 8),        uint8_t(id),
                              uint8_t(v.size() >> 24), uint8_t(v.size() >> 16),
                              uint8_t(v.size() >> 8),  uint8_t(v.size())};
    e.insert(e.end(), v.begin(), v.end());
    return e;
}
// The terminating zero belongs to the stored value and is counted in its length: "bulk" becomes
// five bytes. The label searches below run against values of this form, though the command line
// gives the text without the zero.
std::vector<uint8_t> text(const std::string &s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// Adds to the shell suite a way to put a key on chosen nodes without going through the daemon, and
// a reader for the handle list that findKey prints. Giving keys directly lets a test set attribute
// bytes and placements exactly.
class ObjectCommands : public KeyShellSuite {
  protected:
    // An AES key given to the listed nodes with these attributes; its
    // handle as the nodes list it.
    uint64_t provision(uint64_t number, std::vector<uint8_t> attributes,
                       std::vector<uint32_t> nodes = {0, 1, 2}, std::vector<uint8_t> value = {}) {
        hsmsim::KeyProvision k;
        k.handle = number;
        k.key_class = 4;
        k.key_type = 31;
        // Without a value of its own the key is 32 copies of the number's low byte: 5001 is
        // 0x1389, so its bytes are 0x89. Two numbers that differ by a multiple of 256 would give
        // equal key values, and so equal check values, which matters to a test that searches by
        // check value.
        k.value = value.empty() ? std::vector<uint8_t>(32, static_cast<uint8_t>(number)) : value;
        k.owner = roadtest::kUser;
        // The token attribute is appended here for each provisioned key, so callers pass just what
        // their test is about and must not add it themselves.
        const std::vector<uint8_t> token = entry(OBJ_ATTR_TOKEN, {1});
        attributes.insert(attributes.end(), token.begin(), token.end());
        k.attributes = attributes;
        // A failed provision is reported with EXPECT because the ASSERT macros return without a
        // value and can't be used in a function that returns a handle. The test goes on, and the
        // caller sees the failure again as a handle of 0 or a wrong result.
        for (uint32_t n : nodes) EXPECT_EQ(sim().node(n).provision_key(k), 0u) << number;
        // The listed handle can carry bits above the low 24, so the match is on the low 24 bits
        // and the whole listed value is returned. The number must therefore fit in 24 bits and be
        // unused on the first node of the list, and that list must not be empty.
        for (const hsmsim::ObjectListing &l : sim().node(nodes[0]).objects())
            if ((l.handle & 0xFFFFFF) == number) return l.handle;
        // Zero stands for a key that the first node does not list; callers that depend on the
        // handle can test it for truth.
        return 0;
    }
    // Cuts the output at the heading first, so that the total and the index range printed above it
    // are not read as handles. Output without the heading gives an empty list, which then differs
    // from any expected handle. The order of the result is the order of printing.
    std::vector<uint64_t> found(const std::string &out) {
        size_t at = out.find("\n\tHandles of matching keys:\n\t");
        if (at == std::string::npos) return {};
        return numbers_after(out.substr(at), "([0-9]+)(, |\n)");
    }
};

TEST_F(ObjectCommands, FindByEveryCriterion) {
    const uint64_t blanks = provision(5001, entry(OBJ_ATTR_LABEL, text("find me please")));
    // The id begins with a zero byte and, like a label, is stored with a zero at its end that the
    // search text 000A leaves out. A search that dropped leading zeros, or that compared lengths
    // without allowing for the last byte, would miss this key.
    const uint64_t zero_id = provision(5002, entry(OBJ_ATTR_ID, {0x00, 0x0A, 0x00}));
    const uint64_t prefixed = provision(5003, entry(OBJ_ATTR_ID, {0x0A, 0x0B, 0x00}));
    // A key whose check value begins with a zero byte.
    hsmsim::SecretBytes value(32, 0);
    hsmsim::AttrBytes check;
    // Counts through the first three key bytes until the check value starts with zero. About one
    // value in 256 does, so a few hundred tries are the usual cost and the bound of 100000 is far
    // from being reached.
    for (uint32_t i = 0; i < 100000; ++i) {
        value[0] = static_cast<uint8_t>(i);
        value[1] = static_cast<uint8_t>(i >> 8);
        value[2] = static_cast<uint8_t>(i >> 16);
        check = hsmsim::key_check_value(31, value);
        if (check.size() == 3 && check[0] == 0) break;
    }
    // The loop can also end by running out, so both properties are checked again; the size comes
    // first because the next check reads the first byte.
    ASSERT_EQ(check.size(), 3u);
    ASSERT_EQ(check[0], 0);
    const uint64_t kcv = provision(5004, {}, {0, 1, 2}, {value.begin(), value.end()});
    // Room for six hex digits and the terminator; the other form below adds the two characters of
    // "0x" and needs nine. The two spellings differ in prefix and letter case and must find the
    // same key, with the leading 00 kept in both.
    char kcv_hex[7];
    std::snprintf(kcv_hex, sizeof kcv_hex, "%02X%02X%02X", check[0], check[1], check[2]);
    char kcv_lower[9];
    std::snprintf(kcv_lower, sizeof kcv_lower, "0x%02x%02x%02x", check[0], check[1], check[2]);
    ASSERT_TRUE(blanks && zero_id && prefixed && kcv);
    struct Case {
        std::string options;
        uint64_t handle;
    };
    const Case cases[] = {
        {"-l \"find me please\"", blanks},
        {"-idx 000A", zero_id},
        {"-idx 0x0A0B", prefixed},
        {std::string("-kcv ") + kcv_hex, kcv},
        {std::string("-kcv ") + kcv_lower, kcv},
    };
    for (const Case &c : cases) {
        const std::string out = run("findKey " + c.options + "\n");
        // The list must hold this one handle and nothing else, so a criterion that was ignored and
        // matched the other keys made above would fail here.
        EXPECT_EQ(found(out), std::vector<uint64_t>{c.handle}) << c.options << out;
        EXPECT_NE(out.find("\n\tTotal number of keys present: 1\n"), std::string::npos) << out;
    }
}

TEST_F(ObjectCommands, FindByModulusUsersParkingAndSplit) {
    const std::string key = path("rsa.pem");
    host_command(std::string(OPENSSL_PROGRAM) +
                 " genpkey -algorithm RSA -pkeyopt "
                 "rsa_keygen_bits:2048 -out " +
                 key + " 2>/dev/null");
    host_command(std::string(OPENSSL_PROGRAM) + " pkey -in " + key + " -pubout -out " +
                 path("rsa.pub"));
    std::string modulus =
        host_command(std::string(OPENSSL_PROGRAM) + " rsa -in " + key + " -noout -modulus");
    // openssl prints "Modulus=" before the hex digits; those eight characters are dropped so that
    // the file given to -m starts with the digits.
    write_file(path("modulus.txt"), modulus.substr(8));
    const std::string made = run("importPubKey -l bymod -f " + path("rsa.pub") +
                                 "\ngenSymKey -l shared -t 31 -s 32 -u 2\n"
                                 "genParkingKey -l parker\n");
    const std::vector<uint64_t> pub = numbers_after(made, "\nPublic Key Handle: ([0-9]+) \n");
    const std::vector<uint64_t> shared = numbers_after(made, kSymCreated);
    const std::vector<uint64_t> parking =
        numbers_after(made, "\n\tParking key created.  Key handle: ([0-9]+)\n");
    ASSERT_EQ(pub.size(), 1u) << made;
    ASSERT_EQ(shared.size(), 1u) << made;
    ASSERT_EQ(parking.size(), 1u) << made;
    // The split needs a second run because its command line carries the handle printed by the
    // first.
    const std::string split_out =
        run("splitKey -k " + std::to_string(shared[0]) + " -l part -t 31 -s 32\n");
    const std::vector<uint64_t> parts = numbers_after(split_out, "\n\tKey Handle: ([0-9]+)\n");
    // Splitting must give at least two shares; the exact number is left open, and the handles
    // printed here become the expected answer of the -split search.
    ASSERT_GE(parts.size(), 2u) << split_out;

    // Each of these searches is compared with the whole list of handles, in order. The key from
    // importPubKey, the one shared with user 2, the parking key and the shares must each be the
    // full answer to their own search, so another key with the same property would break the test.
    EXPECT_EQ(found(run("findKey -m " + path("modulus.txt") + "\n")), pub);
    EXPECT_EQ(found(run("findKey -u 2\n")), shared);
    EXPECT_EQ(found(run("findKey -parking\n")), parking);
    EXPECT_EQ(found(run("findKey -split 1\n")), parts);
    // No key made in this test is known to carry both bits, so the check stops at the total line,
    // which shows that the two flags are accepted together. Which key they select is tested in
    // SplittableAndParkingBitSearches.
    const std::string both = run("findKey -parking -parkable\n");
    EXPECT_NE(both.find("\n\tTotal number of keys present: "), std::string::npos) << both;
}

TEST_F(ObjectCommands, FifteenHandlesALine) {
    std::vector<uint64_t> handles;
    // Thirty-one keys fill two lines of fifteen and leave one handle for a third, so the break
    // between lines and the ending of a short last line are both covered.
    for (uint64_t n = 6001; n <= 6031; ++n)
        handles.push_back(provision(n, entry(OBJ_ATTR_LABEL, text("bulk"))));
    const std::string out = run("findKey -l bulk\n");
    std::string lines =
        "\n\tTotal number of keys present: 31\n"
        "\n\tNumber of matching keys from start index 0::30\n"
        "\n\tHandles of matching keys:\n\t";
    for (size_t i = 0; i < 31; ++i) {
        // The last handle ends with a newline, the others with a comma and a space. After the 15th
        // and 30th handle, i being 14 and 29, a newline and a tab follow that separator, so a full
        // line ends in ", " before it breaks. The handles are expected in the order they were
        // provisioned.
        lines += std::to_string(handles[i]) + (i == 30 ? "\n" : ", ");
        if (i == 14 || i == 29) lines += "\n\t";
    }
    EXPECT_NE(out.find(lines), std::string::npos) << out;
}

TEST_F(ObjectCommands, FindSingleKeyReportsEachNode) {
    // The key is given to node 0 alone, which makes the nodes disagree: node 0 must report success
    // and the two others a status of 0xa8 for the same handle.
    const uint64_t h = provision(7001, {}, {0});
    const std::string out = run("findSingleKey -k " + std::to_string(h) + "\n");
    EXPECT_NE(out.find("\tNode id 0 status: 0x00000000 : "), std::string::npos) << out;
    for (const char *n : {"\tNode id 1 status: 0x000000a8", "\tNode id 2 status: 0x000000a8"})
        EXPECT_NE(out.find(n), std::string::npos) << n << out;
}

TEST_F(ObjectCommands, GetAttributeWritesTheAttributes) {
    const uint64_t h = provision(7101, entry(OBJ_ATTR_LABEL, text("attrs")));
    // Three reads in one script: 512 asks for the whole set of attributes, 3 for the label and 371
    // for the check value. Each writes its own file, so that one result can't be mistaken for
    // another when the files are read back.
    const std::string out =
        run("getAttribute -o " + std::to_string(h) + " -a 512 -out " + path("all.txt") +
            "\ngetAttribute -o " + std::to_string(h) + " -a 3 -out " + path("label.txt") +
            " -getND\ngetAttribute -o " + std::to_string(h) + " -a 371 -out " + path("kcv.txt") +
            " -kcv_for_generic_secret_keys\n");
    EXPECT_EQ(count(out, "\n\tZym3GetAttribute returned: 0x00 : "), 3u) << out;
    const std::string all = read_file(path("all.txt"));
    for (const char *name : {"OBJ_ATTR_CLASS", "OBJ_ATTR_KEY_TYPE", "OBJ_ATTR_LABEL"})
        EXPECT_NE(all.find(name), std::string::npos) << name << all;
    EXPECT_NE(read_file(path("label.txt")).find("attrs"), std::string::npos);
    EXPECT_NE(read_file(path("kcv.txt")).find("OBJ_ATTR_KCV"), std::string::npos);
}

TEST_F(ObjectCommands, SetAttributeMakesASessionKeyATokenKey) {
    // Interactive, so that the session key lives until it is changed.
    auto set_line = [](const std::string &screen) {
        // Works out the next command from the screen so far. It takes the last handle printed, so
        // the same function serves both keys: at its second use the first key's handle is also on
        // the screen. With no handle found it sends 0, and the size check after the session
        // reports what went wrong.
        std::vector<uint64_t> h = numbers_after(normalise(screen), kSymCreated);
        return "setAttribute -o " + (h.empty() ? std::string("0") : std::to_string(h.back())) +
               " -a 1\n";
    };
    // Each step waits for its prompt and then sends its line. The two steps with an empty line get
    // it from set_line instead, since the handle is not known until the session is running.
    std::vector<awtest::PtyStep> steps = {
        {"Command: ", "loginHSM -u CU -s cu1\n"},
        {"Enter password: ", std::string(roadtest::kPassword) + "\n"},
        {"Command: ", "genSymKey -sess -l turned -t 31 -s 32\n"},
        {"Command: ", "", set_line},
        {"Enter the boolean attribute value (0 or 1):", "1\n"},
        {"Command: ", "genSymKey -sess -l stays -t 31 -s 32\n"},
        {"Command: ", "", set_line},
        {"Enter the boolean attribute value (0 or 1):", "0\n"},
        {"Command: ", "exit\n"},
    };
    awtest::PtyRun r = run_logged_in_pty({}, steps, {{"HOME", dir_.path()}, {"TERM", "xterm"}});
    EXPECT_TRUE(r.all_steps) << r.screen;
    const std::string out = normalise(r.screen);
    const std::vector<uint64_t> h = numbers_after(out, kSymCreated);
    ASSERT_EQ(h.size(), 2u) << out;
    EXPECT_NE(out.find("\t\tThis attribute is defined as a boolean value.\n\t\tEnter the boolean "
                       "attribute value (0 or 1):"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n\tZym3SetAttribute returned: 0x00 : "), std::string::npos) << out;
    // Once it is a token key it must be on all three nodes after the session has ended.
    EXPECT_EQ(nodes_holding(h[0]), 3u);
    auto o = object(0, h[0]);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->token);
    // "0" converts nothing: the daemon refuses it.
    EXPECT_NE(out.find("\n\tZym3SetAttribute returned: 0x81 "), std::string::npos) << out;
    // The second key stayed a session key, so it may be gone by now. An absent object passes, and
    // one that is still there passes as long as it is not a token object.
    auto stays = object(0, h[1]);
    EXPECT_FALSE(stays && stays->token);
}

TEST_F(ObjectCommands, DeleteKeyAndKeyInfo) {
    const std::string made = run("genSymKey -l gone -t 31 -s 32 -u 2\n");
    const std::vector<uint64_t> h = numbers_after(made, kSymCreated);
    ASSERT_EQ(h.size(), 1u) << made;
    // The key was made by user 1 and shared with user 2 by -u 2. The owner is printed apart and is
    // not counted among the sharers, hence "1 user(s)".
    const std::string info = run("getKeyInfo -k " + std::to_string(h[0]) + "\n");
    EXPECT_NE(info.find("\n\tOwned by user: 1\n\n\tShared with following 1 user(s):\n\t\t 2\n\n"),
              std::string::npos)
        << info;
    const std::string out = run("deleteKey -k " + std::to_string(h[0]) + "\n");
    EXPECT_NE(out.find("\n\tZym3DeleteKey returned: 0x00 : "), std::string::npos) << out;
    EXPECT_EQ(nodes_holding(h[0]), 0u);
}

TEST_F(ObjectCommands, MaskedObjectComesBackTheSame) {
    const std::string made = run("genSymKey -l masked -t 31 -s 32\n");
    const std::vector<uint64_t> h = numbers_after(made, kSymCreated);
    ASSERT_EQ(h.size(), 1u) << made;
    // Taken before the delete below, as there is no object left to compare with afterwards.
    auto before = object(0, h[0]);
    ASSERT_TRUE(before);
    const std::string file = path("masked.bin");
    // The original is deleted between the extract and the insert, so what comes back can have come
    // from the file alone and not from a key still on the nodes.
    const std::string out =
        run("extractMaskedObject -o " + std::to_string(h[0]) + " -out " + file + "\ndeleteKey -k " +
            std::to_string(h[0]) + "\ninsertMaskedObject -f " + file + "\n");
    EXPECT_NE(out.find("\n\tObject was masked and written to file \"" + file + "\" \n"),
              std::string::npos)
        << out;
    const std::vector<uint64_t> back = numbers_after(out, "\tNew Key Handle: ([0-9]+) \n");
    ASSERT_EQ(back.size(), 1u) << out;
    EXPECT_EQ(nodes_holding(h[0]), 0u);
    // The new object is looked up on each node under its new handle and must match the old one in
    // key value, check value and label. Other attributes are not compared.
    for (uint32_t n = 0; n < 3; ++n) {
        auto after = object(n, back[0]);
        ASSERT_TRUE(after) << n;
        EXPECT_EQ(after->value, before->value);
        auto a = listing_attributes(after->attributes), b = listing_attributes(before->attributes);
        EXPECT_EQ(a[OBJ_ATTR_KCV], b[OBJ_ATTR_KCV]);
        EXPECT_EQ(a[OBJ_ATTR_LABEL], b[OBJ_ATTR_LABEL]);
    }
}

TEST_F(ObjectCommands, ParkAndUnparkWithAndWithoutTheParkingKey) {
    const std::string made =
        run("genParkingKey -l pk\ngenSymKey -l p1 -t 31 -s 32 -parkable\n"
            "genSymKey -l p2 -t 31 -s 32 -parkable\n");
    const std::vector<uint64_t> pk =
        numbers_after(made, "\n\tParking key created.  Key handle: ([0-9]+)\n");
    const std::vector<uint64_t> keys = numbers_after(made, kSymCreated);
    ASSERT_EQ(pk.size(), 1u) << made;
    ASSERT_EQ(keys.size(), 2u) << made;
    const std::string p = std::to_string(pk[0]);
    // The first key is parked with an -auth file and unparked with the parking key named; the
    // second is parked without -auth and unparked without -p. Both orders of work are in one
    // script, and the unpark commands read the files that the park commands have just written.
    const std::string out =
        run("parkObject -o " + std::to_string(keys[0]) + " -p " + p + " -out " + path("p1.park") +
            " -auth " + path("p1.auth") + "\nparkObject -o " + std::to_string(keys[1]) + " -p " +
            p + " -out " + path("p2.park") + "\nunparkObject -f " + path("p1.park") + " -p " + p +
            "\nunparkObject -f " + path("p2.park") + "\n");
    EXPECT_EQ(count(out, "\n\tObject was parked and written to file \""), 2u) << out;
    EXPECT_FALSE(read_file(path("p1.auth")).empty());
    const std::vector<uint64_t> back = numbers_after(out, "\tNew Key Handle: ([0-9]+) \n");
    // Each unpark prints a new handle. Both must appear before the loop reads back[0] and back[1],
    // and each object must then be on all three nodes.
    ASSERT_EQ(back.size(), 2u) << out;
    for (int i = 0; i < 2; ++i) {
        auto o = object(0, back[i]);
        ASSERT_TRUE(o);
        EXPECT_EQ(nodes_holding(back[i]), 3u);
    }
}

TEST_F(ObjectCommands, AParkReplyWhoseOffsetPassesTheReplyWritesNoFile) {
    const std::string made = run("genParkingKey -l pk2\ngenSymKey -l p3 -t 31 -s 32 -parkable\n");
    const std::vector<uint64_t> pk =
        numbers_after(made, "\n\tParking key created.  Key handle: ([0-9]+)\n");
    const std::vector<uint64_t> keys = numbers_after(made, kSymCreated);
    ASSERT_EQ(pk.size(), 1u) << made;
    ASSERT_EQ(keys.size(), 1u) << made;
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 230};
    f.patches = {{4, {0x10, 0x00}}};  // the object "at" 4096
    f.times = -1;
    // The fault is put on all three nodes so that the result doesn't depend on which of them
    // answers the park command.
    for (uint32_t n = 0; n < 3; ++n) sim().node(n).faults().add(f);
    // The 1 goes with a script that is expected to fail; the run would not match it if the bad
    // reply were taken as success.
    const std::string out =
        run("parkObject -o " + std::to_string(keys[0]) + " -p " + std::to_string(pk[0]) + " -out " +
                path("bad.park") + " -auth " + path("bad.auth") + "\n",
            1);
    EXPECT_NE(out.find("lies beyond the"), std::string::npos) << out;
    EXPECT_TRUE(read_file(path("bad.park")).empty());
    // An empty read could also mean an empty file, so access() shows that the object file was not
    // created at all; the same holds for the -auth file.
    EXPECT_EQ(access(path("bad.park").c_str(), F_OK), -1);
    EXPECT_EQ(access(path("bad.auth").c_str(), F_OK), -1);
}

// The flag searches: -splittable 1 keeps only the splittable key; a key
// carrying both the parking and the parkable bit answers -parking -parkable
// alone, and each one-bit key answers the search for its own bit.
TEST_F(ObjectCommands, SplittableAndParkingBitSearches) {
    // The block is built in a lambda called on the spot, which joins a label entry and a
    // splittable entry. The plain key below has the same label without the second entry, so the
    // flag is what tells the two apart.
    const uint64_t splittable = provision(8001, [] {
        std::vector<uint8_t> a = entry(OBJ_ATTR_LABEL, text("flags"));
        std::vector<uint8_t> b = entry(OBJ_ATTR_SPLITTABLE, {1});
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }());
    const uint64_t plain = provision(8002, entry(OBJ_ATTR_LABEL, text("flags")));
    // Makes a key's label plus an eight-byte extension value, high byte first, whose last byte
    // holds the bits: 1 for parking, 2 for parkable, and 3 for both together.
    auto ext = [](uint8_t bits) {
        std::vector<uint8_t> a = entry(OBJ_ATTR_LABEL, text("parkbits"));
        std::vector<uint8_t> b = entry(OBJ_EXT_ATTR1, {0, 0, 0, 0, 0, 0, 0, bits});
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const uint64_t both = provision(8003, ext(3)), parking = provision(8004, ext(1)),
                   parkable = provision(8005, ext(2));
    const struct {
        const char *line;
        std::vector<uint64_t> want;
    } rows[] = {
        {"findKey -l flags -splittable 1", {splittable}},
        {"findKey -l parkbits -parking -parkable", {both}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<uint64_t> got = found(run(std::string(row.line) + "\n"));
        // Both sides are sorted because this test is about which keys are found and not about
        // their order.
        std::sort(got.begin(), got.end());
        std::vector<uint64_t> want = row.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    // One bit asked for: the key with that bit alone is among the found.
    for (auto [line, key] : {std::pair{"findKey -l parkbits -parking\n", parking},
                             std::pair{"findKey -l parkbits -parkable\n", parkable}}) {
        // Looks for the one key and does not compare the whole list, because the key with both
        // bits also has the bit asked for and may be in the answer.
        const std::vector<uint64_t> got = found(run(line));
        EXPECT_NE(std::find(got.begin(), got.end(), key), got.end()) << line;
    }
    // Without the flag the same label must find the plain key; this shows that it was -splittable
    // 1 that kept it out of the first search.
    const std::vector<uint64_t> all = found(run("findKey -l flags\n"));
    EXPECT_NE(std::find(all.begin(), all.end(), plain), all.end());
}

// getKeyInfo by its sharers and M values, the key's users and M values set
// on every node: owner 1 first, at most seven sharers listed; an M above
// the holders makes the key unusable and ends there; a use M above them
// asks for more sharers.
TEST_F(ObjectCommands, KeyInfoBySharersAndMValues) {
    // Holders are the owner and the sharers, so a key with the one sharer 2 has two. A manage M of
    // 3 is above that, so the report calls the key unusable and omits the advice on use. With
    // manage M 1 and use M 4 no manage line appears, and 4 - 2 = 2 more sharers are asked for,
    // although the text itself compares 4 with the one sharer. With both M values 0 there is no
    // line about approval.
    const struct {
        const char *name;
        std::vector<uint16_t> users;
        uint8_t manage, use;
        std::vector<std::string> present, absent;
    } rows[] = {
        {"seven sharers",
         {2, 3, 4, 5, 6, 7, 8},
         0,
         0,
         {"\n\tOwned by user: 1\n\n\tShared with following 7 user(s):\n\t\t 2\n\t\t 3\n\t\t 4"
          "\n\t\t 5\n\t\t 6\n\t\t 7\n\t\t 8\n\n"},
         {"approve"}},
        {"M above the holders",
         {2},
         3,
         2,
         {"\n\tShared with following 1 user(s):\n\t\t 2\n\t 3 Users need to approve to manage "
          "this key\n\t 2 Users need to approve to use this key\n\t This key is unusable as M > "
          "N. Better delete this."},
         {"To use the key"}},
        {"use M above the holders",
         {2},
         1,
         4,
         {"\n\t 4 Users need to approve to use this key\n\n\t To use the key, it needs to be "
          "shared with 2 more user(s), because USE_KEY_MVALUE(4) > Shared-users(1).\n"},
         {"unusable", "to manage this key"}},
    };
    uint64_t number = 8101;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a key of its own, 8101 onwards, so that the users and M values set for one
        // row can't reach the next.
        const uint64_t h = provision(number++, {});
        for (uint32_t n = 0; n < 3; ++n)
            sim().node(n).edit_state([&](hsmsim::HsmState &st) {
                // The key sits in one of the node's partitions and its name is not known here, so
                // each partition is tried and a null result passes over those without the key.
                for (hsmsim::Partition *p : st.all_partitions())
                    if (hsmsim::KeyObject *k = st.find_object(p->name, h)) {
                        k->users = row.users;
                        k->manage_m = row.manage;
                        k->use_m = row.use;
                    }
            });
        const std::string out = run("getKeyInfo -k " + std::to_string(h) + "\n");
        for (const std::string &p : row.present) EXPECT_NE(out.find(p), std::string::npos) << out;
        for (const std::string &a : row.absent) EXPECT_EQ(out.find(a), std::string::npos) << out;
    }
}

// An attribute held with no bytes: the size call answers 0, the result line
// says success and no file is written.
TEST_F(ObjectCommands, ZeroLengthAttributeWritesNoFile) {
    const uint64_t h = provision(8201, entry(OBJ_ATTR_ID, {}));
    // The attribute id is put on the command line as a decimal number, as in the getAttribute
    // commands above that use plain numbers.
    const std::string out = run("getAttribute -o " + std::to_string(h) + " -a " +
                                std::to_string(OBJ_ATTR_ID) + " -out " + path("id.txt") + "\n");
    EXPECT_NE(out.find("\n\tZym3GetAttribute returned: 0x00 : "), std::string::npos) << out;
    EXPECT_EQ(out.find("Written to: "), std::string::npos) << out;
    EXPECT_EQ(access(path("id.txt").c_str(), F_OK), -1);
}

// A splitKey reply whose attribute block claims an offset that, with the
// returned length, reaches past the buffer: an error, no attribute file,
// 0x44400085 (the script fails); the shares stay.
TEST_F(ObjectCommands, SplitAttributesBeyondTheBufferWriteNoFile) {
    const std::string made = run("genSymKey -l whole2 -t 31 -s 32\n");
    const std::vector<uint64_t> src = numbers_after(made, kSymCreated);
    ASSERT_EQ(src.size(), 1u) << made;
    hsmsim::AnswerFault f;
    f.command = hsmsim::CommandKey{'V', 24};
    // The reply's attribute output filled to the 4500-byte buffer, its
    // block "at" 4400 with entries of 100 bytes: the SDK finds the length
    // field inside the buffer and returns 120 bytes, which from 4400 pass
    // its end.
    f.body_len = 424 + 4500;
    // The first patch writes 0x1130, which is 4400, as the block's offset in the attribute output
    // that begins at byte 424 of the body. The second writes an entry length of 100 at 4400 + 8,
    // still inside the 4500 bytes. The 120 bytes returned then end at 4400 + 120 = 4520, which is
    // 20 past the buffer, and the command must refuse to write them.
    f.patches = {{424 + 4, {0x11, 0x30}}, {424 + 4400 + 8, {0, 0, 0, 100}}};
    f.times = -1;
    for (uint32_t n = 0; n < 3; ++n) sim().node(n).faults().add(f);
    const std::string out = run("splitKey -k " + std::to_string(src[0]) +
                                    " -l share2 -t 31 -s 32 -attr " + path("far.attr") + "\n",
                                1);
    // Faults are cleared as soon as the changed run is over, so that later commands to the same
    // nodes get their real answers.
    clear_faults();
    EXPECT_NE(
        out.find("\n\tError: attributes of 120 bytes at offset 4400 lie beyond the 4500 bytes"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("Dumping the attributes"), std::string::npos) << out;
    EXPECT_EQ(access(path("far.attr").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace keytest

namespace keytest {
namespace {

// Extends the object tests for commands run with -attest: it readies the attestation key once for
// the suite, and reads the simulator's log to find where in a reply a patch has to go.
class KeyAttestation : public ObjectCommands {
  protected:
    // The cluster's attestation key is made on first use; made here, no
    // node's loop stalls for it while the daemon waits.
    static void SetUpTestSuite() {
        // This static function hides the base one, so the base has to be called here, and first,
        // because the rig is looked up right after it. When the rig is missing or reported an
        // error the key is left alone, and a failed start doesn't turn into a null dereference.
        ObjectCommands::SetUpTestSuite();
        if (suite_rig() && suite_error().empty())
            suite_rig()->sim().node(0).attestation_public_key();
    }
    // The length the header of the last answer to a class-V opcode gives.
    size_t last_answer_len(uint16_t opcode) {
        // Walks the whole log and keeps overwriting the length, so the latest matching answer
        // wins. With no match the result is 0; the callers check a lower bound before they
        // subtract from it, since size_t would wrap around.
        size_t len = 0;
        for (const hsmsim::Observation &o : sim().log().snapshot())
            if (o.kind == hsmsim::ObsKind::Sent && o.header.opcode == opcode &&
                o.header.msg_type == 'V')
                len = o.header.in_len;
        return len;
    }
};

// The two verdicts a command prints after checking a reply. The failure tests look for the second
// and also for the absence of the first, so a command that printed both would not pass.
constexpr const char *kPass = "\n\tAttestation Check : [PASS]\n";
constexpr const char *kFail = "\n\tAttestation Check : [FAIL]\n";

TEST_F(KeyAttestation, AttestedRepliesPass) {
    const std::string made =
        run("genSymKey -l att -t 31 -s 32 -attest\ngenECCKeyPair -i 2 -l atte -attest\n"
            "genParkingKey -l attp\ngenSymKey -l attk -t 31 -s 32 -parkable\n");
    // Two of the four commands ask for attestation, the symmetric key and the ECC pair; the
    // parking key and the parkable key are made without it and print no verdict.
    EXPECT_EQ(count(made, kPass), 2u) << made;
    const std::vector<uint64_t> keys = numbers_after(made, kSymCreated);
    const std::vector<uint64_t> pk =
        numbers_after(made, "\n\tParking key created.  Key handle: ([0-9]+)\n");
    ASSERT_EQ(keys.size(), 2u) << made;
    ASSERT_EQ(pk.size(), 1u) << made;
    const std::string out =
        run("getAttribute -o " + std::to_string(keys[0]) + " -a 512 -out " + path("a.txt") +
            " -attest\nparkObject -o " + std::to_string(keys[1]) + " -p " + std::to_string(pk[0]) +
            " -out " + path("k.park") + " -attest\n");
    // getAttribute first asks for the size and then for the value, and each reply is checked,
    // which gives two verdicts; the park reply gives the third.
    EXPECT_EQ(count(out, kPass), 3u) << "size, value and park replies" << out;
    EXPECT_EQ(count(out, kFail), 0u) << out;
    EXPECT_NE(out.find("\n\t Verifying attestation for value"), std::string::npos) << out;
}

TEST_F(KeyAttestation, ASignatureChangedOnTheWayFails) {
    // An untouched command of the same kind runs first to learn the length of its answer. The
    // commands changed below use the same type, size and -attest option.
    run("genSymKey -l probe -t 31 -s 32 -attest\n");
    // The answer ends with the 952-byte attestation record, whose last 256
    // bytes are the signature; the header's length counts up to 32 bytes
    // of reply head besides, so these patches land inside the signature.
    const size_t len = last_answer_len(23);
    ASSERT_GT(len, 952u);
    struct Case {
        const char *what;
        size_t back;
        std::vector<uint8_t> bytes;
    };
    // Places are counted back from the header's length, which may exceed the patched body by up to
    // 32 bytes. The first patch starts 140 back, so 108 to 140 bytes before the true end, and its
    // 8 bytes stay within the last 256. The second starts 168 to 200 before the end and covers 64
    // bytes. It zeroes a quarter of the signature, so the case differs from a reply whose
    // signature is missing altogether.
    const Case cases[] = {{"flipped", 140, std::vector<uint8_t>(8, 0x5A)},
                          {"zeroed in part", 200, std::vector<uint8_t>(64, 0)}};
    for (const Case &c : cases) {
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{'V', 23};
        f.patches = {{len - c.back, c.bytes}};
        f.times = -1;
        for (uint32_t n = 0; n < 3; ++n) sim().node(n).faults().add(f);
        const std::string out = run("genSymKey -l bad -t 31 -s 32 -attest\n", 1);
        // Cleared within the loop, otherwise the first case's patch would still be in force while
        // the second is tried.
        clear_faults();
        EXPECT_NE(out.find(kFail), std::string::npos) << c.what << out;
        EXPECT_EQ(out.find(kPass), std::string::npos) << c.what << out;
    }
}

// A pair generation and a park whose attested reply was changed on the way
// fail the check and the command (0x44400119: the script fails).
TEST_F(KeyAttestation, ChangedPairAndParkRepliesFail) {
    // The attested ECC pair at the end of this script serves as the probe whose answer length the
    // "pair" row uses.
    const std::string made =
        run("genParkingKey -l attp2\ngenSymKey -l attk2 -t 31 -s 32 -parkable\n"
            "genSymKey -l attk3 -t 31 -s 32 -parkable\ngenECCKeyPair -i 2 -l probe -attest\n");
    const std::vector<uint64_t> keys = numbers_after(made, kSymCreated);
    const std::vector<uint64_t> pk =
        numbers_after(made, "\n\tParking key created.  Key handle: ([0-9]+)\n");
    ASSERT_EQ(keys.size(), 2u) << made;
    ASSERT_EQ(pk.size(), 1u) << made;
    // A parked key leaves the nodes: the first park gives the reply's
    // length, the second is the one changed.
    auto park = [&](uint64_t key, const char *file) {
        return "parkObject -o " + std::to_string(key) + " -p " + std::to_string(pk[0]) + " -out " +
               path(file) + " -attest\n";
    };
    // Uses up the first key and leaves keys[1] for the row below. It must run before the loop, as
    // the length for opcode 230 is taken from this answer in the log.
    run(park(keys[0], "att.park"));
    const struct {
        const char *name;
        uint16_t opcode;
        std::string line;
    } rows[] = {{"pair", 25, "genECCKeyPair -i 2 -l bad -attest\n"},
                {"park", 230, park(keys[1], "bad.park")}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The reply ends with the signature's 256 bytes.
        const size_t len = last_answer_len(row.opcode);
        ASSERT_GT(len, 256u);
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{'V', row.opcode};
        // The patch starts 140 bytes back and is 8 bytes long, so it falls inside the signature's
        // 256 bytes even if the header's length counts some reply head as well.
        f.patches = {{len - 140, std::vector<uint8_t>(8, 0x5A)}};
        f.times = -1;
        for (uint32_t n = 0; n < 3; ++n) sim().node(n).faults().add(f);
        const std::string out = run(row.line, 1);
        clear_faults();
        EXPECT_NE(out.find(kFail), std::string::npos) << out;
        EXPECT_EQ(out.find(kPass), std::string::npos) << out;
    }
}

// An answer that arrives with no attestation at all, though one was asked
// for, never passes: a generated key's zeroed record fails the check and
// the command (0x44400119: the script fails), and an attribute read whose
// attestation is missing is refused before any value is read or written.
TEST_F(KeyAttestation, AnAnswerWithoutItsAttestationFails) {
    // Made without -attest, since this key just serves as the target of the attribute row; its own
    // creation is not under test.
    const std::string made = run("genSymKey -l probe2 -t 31 -s 32\n");
    const std::vector<uint64_t> keys = numbers_after(made, kSymCreated);
    ASSERT_EQ(keys.size(), 1u) << made;
    const std::string key = std::to_string(keys[0]);
    // Each answer is cut to its reply fields (the generate reply's 24 bytes,
    // the attribute size reply's 20): the attestation behind them is gone.
    const struct {
        // The generate row still shows the created handle, because the reply fields arrive whole;
        // the failure comes from the check after them. The attribute row stops at the size reply
        // with 0x44400085 and names its output file so that its absence can be checked.
        const char *name;
        uint16_t opcode;
        size_t reply_fields;
        std::string line;
        std::vector<std::string> shows;
        const char *file;  // must not be written
    } rows[] = {
        {"generate",
         23,
         24,
         "genSymKey -l bare -t 31 -s 32 -attest\n",
         {"\n\tSymmetric Key Created.  Key Handle: ",
          "Signature is not generated, skipping attestation check", kFail},
         nullptr},
        {"attribute size",
         20,
         20,
         "getAttribute -o " + key + " -a 3 -out " + path("bare.txt") + " -attest\n",
         {"Attestation of 0 bytes arrived\n", "\n\tZym3GetAttribute returned: 0x44400085 "},
         "bare.txt"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        hsmsim::AnswerFault f;
        f.command = hsmsim::CommandKey{'V', row.opcode};
        // Sets the length of the body and patches nothing, so the fields the command reads first
        // are real and what is lost is the part behind them.
        f.body_len = row.reply_fields;
        f.times = -1;
        for (uint32_t n = 0; n < 3; ++n) sim().node(n).faults().add(f);
        const std::string out = run(row.line, 1);
        clear_faults();
        for (const std::string &s : row.shows)
            EXPECT_NE(out.find(s), std::string::npos) << s << out;
        EXPECT_EQ(out.find(kPass), std::string::npos) << out;
        EXPECT_EQ(out.find("Written to:"), std::string::npos) << out;
        // The generate row has no output file and carries a null pointer here, so the check is
        // skipped for it.
        if (row.file) EXPECT_EQ(access(path(row.file).c_str(), F_OK), -1);
    }
}

}  // namespace
}  // namespace keytest
