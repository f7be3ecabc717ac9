// The menu of test types: its lines (some blocking only), the key table
// with its refusals, and the RSA sub-menu.
#include <cctype>
#include <cstring>

#include "driver.h"
#include "perf_settings.h"
#include "prompt_reader.h"

namespace perftool {

namespace {

// What menu_choice checks or asks before it accepts a row. BlockingOnly and Drbg both refuse
// non-blocking mode, but only Drbg says why.
enum class Rule { AsChosen, BlockingOnly, Rng, Drbg, RsaMenu, RsaCrtMenu };

// For the two RSA sub-menu rules `type` is a placeholder, since process_rsa_input supplies the
// real one.
struct MenuRow {
    char key;
    uint32_t type;
    Rule rule;
    const char *text;
};

// Printed in this order. Keys must be upper case, because menu_choice raises the answer before
// comparing, and unique, because the first match decides. X is handled before the table and must
// not appear in it.
const MenuRow kMenu[] = {
    {'A', 0, Rule::RsaMenu, "RSA non-CRT------------------->A"},
    {'B', 0, Rule::RsaCrtMenu, "RSA CRT----------------------->B"},
    {'C', 3, Rule::AsChosen, "Basic 3DES CBC---------------->C"},
    {'D', 0, Rule::AsChosen, "Basic AES--------------------->D"},
    {'F', 14, Rule::AsChosen, "RsaServerFull----------------->F"},
    {'G', 15, Rule::AsChosen, "Record Enc-------------------->G"},
    {'H', 16, Rule::BlockingOnly, "FIPS Random--------------->H"},
    {'I', 5, Rule::Rng, "Random------------------------>I"},
    {'K', 1, Rule::AsChosen, "AES GCM ---------------------->K"},
    {'L', 17, Rule::AsChosen, "RSA PSS Sign------------------>L"},
    {'M', 18, Rule::AsChosen, "RSA PSS Verify---------------->M"},
    {'N', 24, Rule::AsChosen, "EC Sign-------------------->N"},
    {'O', 25, Rule::AsChosen, "EC Verify------------------>O"},
    {'P', 26, Rule::AsChosen, "RSA OAEP Enc------------------>P"},
    {'Q', 27, Rule::AsChosen, "RSA OAEP Dec------------------>Q"},
    {'R', 28, Rule::AsChosen, "ModExp------------------------>R"},
    {'S', 29, Rule::AsChosen, "Digest------------------------>S"},
    {'T', 30, Rule::AsChosen, "HMAC-------------------------->T"},
    {'U', 20, Rule::AsChosen, "RSA Public Key Enc------------>U"},
    {'V', 21, Rule::AsChosen, "RSA Private Key Dec non-CRT--->V"},
    {'W', 19, Rule::AsChosen, "RSA Private Key Dec CRT------->W"},
    {'Y', 38, Rule::AsChosen, "EC Point Mul------------------>Y"},
    {'Z', 41, Rule::Drbg, "TEST DRBG------------------>Z"},
    {'1', 32, Rule::BlockingOnly, "Key Generation---------------->1"},
    {'2', 33, Rule::BlockingOnly, "Key Import-------------------->2"},
    {'3', 34, Rule::BlockingOnly, "Get Partition Info------------>3"},
    {'5', 36, Rule::BlockingOnly, "Get M Value------------------->5"},
    {'6', 39, Rule::AsChosen, "PointAdd---------------------->6"},
    {'7', 40, Rule::AsChosen, "PointDouble------------------->7"},
    {'8', 2, Rule::AsChosen, "AES-CCM----------------------->8"},
    {'9', 31, Rule::AsChosen, "AES-CMAC---------------------->9"},
};

// Tells print_menu which rows to leave out in non-blocking mode. menu_choice applies the same
// limit itself, since a hidden key can still be typed.
bool blocking_only(Rule r) {
    return r == Rule::BlockingOnly || r == Rule::Drbg;
}

}  // namespace

void print_menu() {
    say("\n\nPlease select the test you want to run\n");
    for (const MenuRow &row : kMenu)
        if (!settings().non_blocking || !blocking_only(row.rule)) line(row.text);
    line("\neXit------------------------>X");
}

// Asks until it gets A or B and returns the test type: 12 or 9 with CRT, 10 or 7 without. End of
// input leaves the loop through the InputEnded exception.
uint32_t process_rsa_input(bool crt) {
    line(crt ? "select RSA CRT operation " : "select RSA operation ");
    for (;;) {
        line("Private key encryption-------->A");
        line("Public key decryption--------->B");
        // Reads one character and leaves the rest of the line, so a newline left over from an
        // earlier answer counts as a wrong choice and prints the options again.
        int c = std::toupper(read_char());
        if (c == 'A') return crt ? 12 : 10;
        if (c == 'B') return crt ? 9 : 7;
    }
}

// Writes *type only when it returns Run; after Exit or Refused the caller's value is unchanged.
MenuAction menu_choice(char key, uint32_t *type) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    key = static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
    if (key == 'X') return MenuAction::Exit;
    const bool nb = settings().non_blocking != 0;
    for (const MenuRow &row : kMenu) {
        if (row.key != key) continue;
        switch (row.rule) {
            case Rule::BlockingOnly:
                // Leaves only the switch; the break after it then leaves the loop, so a hidden row
                // ends in "Invalid Option" like an unknown key.
                if (nb) break;
                *type = row.type;
                return MenuAction::Run;
            case Rule::Drbg:
                if (nb) {
                    line("Non blocking operation is not supported for DRBG.");
                    return MenuAction::Refused;
                }
                *type = row.type;
                return MenuAction::Run;
            case Rule::Rng:
                // State 2 and above refuses this generator, while 1, 0 and negative states let it
                // run.
                if (settings().fipsState >= 2) {
                    line("HSM is in FIPS mode. Cannot use Vantrel RNG");
                    return MenuAction::Refused;
                }
                *type = row.type;
                return MenuAction::Run;
            case Rule::RsaMenu:
            case Rule::RsaCrtMenu:
                *type = process_rsa_input(row.rule == Rule::RsaCrtMenu);
                return MenuAction::Run;
            case Rule::AsChosen:
                *type = row.type;
                return MenuAction::Run;
        }
        break;
    }
    // Reached by a key that is not in the table and by a blocking-only row in non-blocking mode.
    line("Invalid Option");
    return MenuAction::Refused;
}

}  // namespace perftool
