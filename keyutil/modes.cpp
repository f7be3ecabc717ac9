// The shell's modes. Every mode runs each command the same way: words into
// the vector, dispatch, then the per-command buffers and words are freed.
#include "modes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatcher.h"
#include "echo_mask.h"
#include "file_buffers.h"
#include "line_input.h"
#include "shell_state.h"
#include "tokenizer.h"
#include "zym2_api.h"
#include "zym2_info.h"
#include "zym2_init.h"
#include "zym2_sessions.h"
#include "zym3.h"

namespace keyutil {

namespace {

// Brings the library up, runs one mode of feeding commands and takes the library down again.
// start_and_run checks the SDK version, initializes, opens a session and reads the partition's
// FIPS state, in that order, before it enters a mode. Console and script lines are tokenized by
// run_line, while process arguments are put into the word vector directly; both routes lead to
// ZymUtil_main and then after_command. Command handlers read session_handle and fipsState, so
// these must be set before a mode starts.
constexpr const char *kUtilVersion = "2.09.07.02";
constexpr uint8_t kRequiredSdk[5] = {2, 9, 7, 2, 0};
constexpr int kStartFailed = -1;

// Shared by the console and script modes, of which a process runs only one. Each line is fully
// dispatched before the next overwrites it.
char line_buf[kLineLimit];

// Must wait until the dispatcher has returned, because handlers keep pointers to the words and the
// file buffers while they run.
void after_command() {
    clearAndResetDynamicBufferVector();
    free_vector_words();
    std::fflush(stdout);
}

// Tokenizes and dispatches one line; true when it was `exit`.
bool run_line(const char *line, StatusCode *status) {
    // Starts at 1 because slot 0 holds the program name; handlers find the command in slot 1 and
    // scan options from slot 2.
    int count = 1;
    char **words = GetCommandLineArgs(line, &count);
    // The return value only tells whether to leave; the command's own result travels through
    // status, so a failing command is not mistaken for exit.
    bool exit_asked = ZymUtil_main(count, words, status) == kExitRequested;
    after_command();
    return exit_asked;
}

// Bytes 8 to 11 hold the version and byte 12 a tag that is printed only when nonzero: 2, 9, 7, 2
// and 0 print as 2.09.07.02.
void print_sdk_version(const uint8_t *v) {
    if (v[12])
        std::printf("SDK API Version\t\t\t:\t %u.%02u.%02u.%02u-Tag%02u\n", v[8], v[9], v[10],
                    v[11], v[12]);
    else
        std::printf("SDK API Version\t\t\t:\t %u.%02u.%02u.%02u\n", v[8], v[9], v[10], v[11]);
}

// The first word after leading blanks is exactly "shell", followed by a
// blank or the end: the rest of the line, else null.
const char *shell_command(const char *line) {
    const char *p = line;
    while (*p == ' ') ++p;
    // Reading p[5] stays inside the string, since five matching characters mean it is at worst the
    // terminator.
    if (std::strncmp(p, "shell", 5) != 0 || (p[5] != ' ' && p[5] != '\0')) return nullptr;
    p += 5;
    while (*p == ' ') ++p;
    // A bare "shell" gives an empty string, not null, so it still counts as a shell line.
    return p;
}

// The process arguments from `first` on fit the tokenizer's limits.
bool arguments_fit(int argc, char **argv, int first) {
    // Process arguments do not pass through GetCommandLineArgs, so the limits are checked here
    // before they enter the vector.
    if (argc - first > kMaxWords) return false;
    for (int i = first; i < argc; ++i)
        if (std::strlen(argv[i]) > kMaxWordLen) return false;
    return true;
}

void print_echo(int argc, char **argv, int first) {
    std::printf("Command:");
    for (int i = first; i < argc; ++i) {
        bool secret = i > first && masks_next(argv[first], argv[i - 1]);
        // The temporary string lives until printf has returned, so its c_str pointer stays valid
        // for the call.
        std::printf(" %s ", secret ? std::string(std::strlen(argv[i]), '*').c_str() : argv[i]);
    }
    std::printf("\n");
}

// The login prefix: words after "loginHSM" that begin with '-'; every one
// but "-2fa" takes the next word as its value. Returns the index of the
// command word (argc when none).
int login_words_end(int argc, char **argv, int first) {
    // With first at 2 and the words loginHSM -u CU -2fa listKeys, -u moves i from 3 to 5, -2fa
    // moves it to 6, and listKeys ends the loop, so 6 is returned.
    int i = first + 1;
    while (i < argc && argv[i][0] == '-') {
        if (std::strcmp(argv[i], "-2fa") != 0 && i + 1 < argc) ++i;
        ++i;
    }
    return i;
}

int start_and_run(int argc, char **argv) {
    uint8_t version[16] = {};
    StatusCode st = get_version_new(version);
    // Answered before the library is initialized or a session opened. Only two characters are
    // compared, so "-version" works too.
    if (argc > 1 && std::strncmp(argv[1], "-v", 2) == 0) {
        std::printf("Util Version\t\t\t:\t %s \n", kUtilVersion);
        print_sdk_version(version);
        return 0;
    }
    if (st != 0) {
        std::printf("\n\tget_peer_version_new() returned 0x%02x : %s\n", st,
                    Zym2ResultAsString(st));
        Zym2SDKCleanup();
        return kStartFailed;
    }
    if (!is_sdk_version_compatible(version, kRequiredSdk)) {
        Zym2SDKCleanup();
        return kStartFailed;
    }
    initDynamicBufferVector();
    // Clears slots 1 to 99; slot 0 then gets the program name, which the general help is called
    // with.
    for (int i = 1; i < 100; ++i) vector[i] = nullptr;
    vector[0] = argv[0];
    std::snprintf(partition_name, sizeof partition_name, "%s", "PARTITION_1");

    // Stays at failure until a mode has run or the usage was printed, so each failed step below
    // ends in the same exit status.
    int result = kStartFailed;
    st = Zym3Initialize(&application_id);
    if (st != 0) {
        std::printf("\n\tZym3Initialize() returned 0x%02x : %s\n", st, Zym2ResultAsString(st));
        std::printf("\n\tZym3Initialize() returned app id : %08x \n", application_id);
        // Zero tells the teardown below that there is nothing to shut down; session_handle is used
        // the same way.
        application_id = 0;
    } else {
        std::printf("\n\tZym3Initialize() returned app id : %08x \n", application_id);
        st = Zym3OpenSession(application_id, &session_handle);
        if (st != 0) {
            std::printf("\n\tZym3OpenSession2() returned 0x%02x : %s\n", st,
                        Zym2ResultAsString(st));
            session_handle = 0;
        } else {
            std::printf("\n\tsession_handle %x \n", session_handle);
            PartitionInfo info;
            std::memset(&info, 0, sizeof info);
            st = Zym2GetPartitionInfo(session_handle, partition_name,
                                      static_cast<uint32_t>(std::strlen(partition_name)), &info);
            if (st != 0) {
                std::printf("\n\tZym3GetPartitionInfo returned: 0x%02x \n\n\t%s\n", st,
                            Zym2ResultAsString(st));
            } else {
                // Kept as a signed byte and widened with its sign for printing, so -1 shows as
                // ffffffff.
                fipsState = static_cast<int8_t>(info.fips_state);
                std::printf("\n\tCurrent FIPS mode is: %08x\n",
                            static_cast<uint32_t>(static_cast<int32_t>(fipsState)));
                std::fflush(stdout);
                if (argc == 1)
                    result = run_interactive();
                else if (std::strcmp(argv[1], "scriptfile") == 0)
                    result = run_script(argc > 2 ? argv[2] : nullptr);
                else if (std::strcmp(argv[1], "singlecmd") == 0)
                    result = run_single(argc, argv, 2);
                else {
                    print_usage();
                    result = 0;
                }
            }
        }
    }
    // The session is closed before the application it was opened under. Failures here are printed
    // but leave the mode's result unchanged.
    if (session_handle != 0) {
        st = Zym2CloseSession(session_handle);
        if (st != 0)
            std::printf("\n\tZym3CloseSession returned: 0x%02x \n\n\t%s\n", st,
                        Zym2ResultAsString(st));
    }
    if (application_id != 0) {
        st = Zym3Shutdown(application_id);
        if (st != 0)
            std::printf("\n\tZym3Shutdown returned: 0x%02x \n\n\t%s\n", st, Zym2ResultAsString(st));
    }
    return result;
}

}  // namespace

int run_interactive() {
    Help_AllCommands(vector[0]);
    for (;;) {
        bool at_end = false;
        int n = read_console_line("\nCommand: ", line_buf, kLineLimit, &at_end);
        // The line is run before at_end is looked at, so a last line that arrives together with
        // the end of input is not lost.
        if (n > 0) {
            StatusCode status = 0;
            if (run_line(line_buf, &status)) break;
        }
        // End of input ends the mode like `exit`.
        if (at_end) break;
    }
    return 0;
}

// A failing command lets the script go on, while a failing shell line stops it; either makes the
// result 1.
int run_script(const char *path) {
    if (openScriptFile(path) != 0) {
        std::printf("\n\tError: Failed to open script file %s. \n", path ? path : "(null)");
        return 0;
    }
    bool failed = false;
    for (;;) {
        const bool at_end = readLineFromScriptFile(line_buf, kLineLimit) == 1;
        bool stop = false;
        const char *shell = shell_command(line_buf);
        if (line_buf[0] == '\0') {
        } else if (line_buf[0] == '#') {
            std::printf("Comment: %s \n", line_buf);
        } else if (shell) {
            std::printf("\n%s\n", shell);
            // Flushed first so the echo cannot appear after the output of the shell command.
            std::fflush(stdout);
            int ret = std::system(shell);
            if (ret != 0) {
                std::printf("Failed to run the command, ret: %d\n", ret);
                failed = true;
                stop = true;
            }
        } else {
            // Only the echo is masked; run_line gets the line as it was read.
            std::printf("Command String: %s \n", mask_line(line_buf).c_str());
            StatusCode status = 0;
            stop = run_line(line_buf, &status);
            if (status != 0) failed = true;
        }
        after_command();
        if (stop || at_end) break;
    }
    closeScriptFile();
    return failed ? 1 : 0;
}

// Runs an optional login and then at most one command, both taken from the process arguments.
int run_single(int argc, char **argv, int first) {
    if (first >= argc) return 0;
    if (!arguments_fit(argc, argv, first)) {
        Help_AllCommands(vector[0]);
        return 1;
    }
    int command = first;
    // With fewer than 8 arguments loginHSM goes through the dispatcher like an ordinary command.
    if (argc >= 8 && std::strcmp(argv[first], "loginHSM") == 0) {
        command = login_words_end(argc, argv, first);
        print_echo(command, argv, first);
        // The handler sees "singlecmd", "loginHSM" and the login words.
        StatusCode st = login(command - first + 1, argv + first - 1);
        std::fflush(stdout);
        // A failed login ends the run before the command that relied on it is tried.
        if (st != 0) return kStartFailed;
        if (command >= argc) return 0;
    }
    print_echo(argc, argv, command);
    int count = 1;
    // Words arrive already split, so one that contains blanks stays a single word.
    for (int i = command; i < argc; ++i) update_token_in_vector(argv[i], &count);
    StatusCode status = 0;
    ZymUtil_main(count, vector, &status);
    after_command();
    return status != 0 ? 1 : 0;
}

int keyutil_main(int argc, char **argv) {
    int result = start_and_run(argc, argv);
    std::fflush(stdout);
    // Turns kStartFailed, -1, into 255; 0 and 1 pass unchanged.
    return result & 0xFF;
}

}  // namespace keyutil
