// The help query: which help rows are available in the current mode and
// state, their texts (four of them replaced in global mode), and the help
// command.
#include <cstdio>
#include <cstring>

#include "cli_shell.h"

namespace amberw {

namespace {

// Decides which help a user may see and either lists the command names or delivers one text.
// help_cmd_api does the lookup: outside server mode it tries the replacement texts first, then the
// general rows, whose masks must fit both the mode and the state. help_cmd_end_func wraps it for
// the shell and prints the result. Mode and state are read afresh on each query, so the same name
// can be answered at one time and refused at another.
struct GlobalText {
    const char *name;
    bool normal_only;
    const char *text;
};

const GlobalText kGlobalTexts[] = {
    {"getClusterInfo", false,
     "getClusterInfo [server ID]\n\nDescription\n***********\nGets server information for all "
     "servers/given server present in a cluster.\n"},
    {"getKeyDiffMap", true,
     "getKeyDiffMap <ServerID> <UserID> <KeyHandle> [OutputFile]\n\nArguments\n*********\nUserID: "
     "0 for all users\nKeyHandle: 0 for all keys\n\nDescription\n***********\nGets information on "
     "whether the key(s) synced on all HSM(s).\n"},
    {"getChallenge", true,
     "getChallenge <CO name> <ChallengeDirPath> <SignatureDirPath>\n\nArguments\n*********\nCO "
     "name: Name of the CO to be unlocked\nChallengeDirPath: Directory to store the challenge "
     "returned by partition(s)\nSignatureDirPath: Directory to store the partition certificate "
     "signed challenge returned by partition(s)\n\nDescription\n***********\nGets the challenge "
     "and the signature from partition(s) for unlockCO command\n"},
    {"unlockCO", true,
     "unlockCO <CO name> <TemplateFilePath>\n\nArguments\n*********\nCO name: Name of the CO to "
     "be unlocked\nTemplateFilePath: Path to template file which contains the signature file "
     "paths. Sample template file can be obtained running the command with non-existent file "
     "path\n\nDescription\n***********\nUnlocks the locked CO, post successful unlocking, CO "
     "password can be changed without login\n"},
};

// The text and its terminator must fit, so 2047 characters is the longest text copied. A caller
// that passes a buffer must make it at least this large.
constexpr size_t kHelpBuf = 2048;

uint32_t mode_bit() {
    return in_server_mode() ? kHelpServer : kHelpGlobal;
}

// A result other than Offered counts as the limited state.
uint32_t state_bit() {
    return show_check_unencrypted() == CmdVisibility::Offered ? kHelpNormal : kHelpLimited;
}

// A row needs a bit from each pair: one with a mode bit but no state bit is never shown.
bool available(uint32_t mask) {
    return (mask & mode_bit()) && (mask & state_bit());
}

int answer(const char *text, char *buf) {
    // With no buffer the call only asks whether the help is available, and 1 says yes.
    if (!buf) return 1;
    if (std::strlen(text) >= kHelpBuf) {
        std::printf("Failed to copy the help text\n");
        return -1;
    }
    std::memcpy(buf, text, std::strlen(text) + 1);
    return 1;
}

}  // namespace

// Returns 1 when the text is available, 0 when it is unknown or hidden and after a listing, and -1
// when it is too long to copy.
int help_cmd_api(const char *name, char *buf) {
    int count = 0;
    const HelpRow *rows = help_rows(&count);
    if (!name) {
        for (int i = 0; i < count; ++i)
            if (available(rows[i].mask)) std::printf("%s\n", rows[i].name);
        return 0;
    }
    if (!in_server_mode()) {
        for (const GlobalText &g : kGlobalTexts) {
            if (std::strcmp(name, g.name) != 0) continue;
            // Ends the search, so in the limited state the general row of the same name is not
            // tried.
            if (g.normal_only && state_bit() != kHelpNormal) return 0;
            return answer(g.text, buf);
        }
    }
    for (int i = 0; i < count; ++i) {
        // The first row with the name decides; a later duplicate would not be reached.
        if (std::strcmp(rows[i].name, name) != 0) continue;
        return available(rows[i].mask) ? answer(rows[i].text, buf) : 0;
    }
    return 0;
}

int help_cmd_end_func(ParsedCommand *cmd) {
    const char *name = libcommand_string(cmd, 1);
    if (!name) {
        help_cmd_api(nullptr, nullptr);
        return 0;
    }
    char text[kHelpBuf] = {};
    if (help_cmd_api(name, text) == 1)
        std::printf("%s", text);
    else
        std::printf("%s : invalid command\n", name);
    return 0;
}

}  // namespace amberw
