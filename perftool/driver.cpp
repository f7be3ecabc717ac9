// Start-up, menu loop and shut-down of pacerate, on the main thread. The
// end of input at any prompt, like the menu's X, takes the shut-down path
// (a run deletes its keys first) and exits 0.
#include "driver.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>

#include "command_line.h"
#include "harness.h"
#include "perf_settings.h"
#include "perf_util.h"
#include "prompt_reader.h"
#include "run_setup.h"
#include "zym2_api.h"
#include "zym2_info.h"
#include "zym2_init.h"
#include "zym2_sessions.h"

namespace perftool {

// Runs the tool from the command line to exit: it parses the arguments, initializes the library,
// opens one session, asks the mode, logs in and then starts a test run for each accepted menu
// answer. The prompts store their answers in the shared settings(), which the menu loop and the
// runs read later, so the mode must be chosen before the run time or the iterations are asked.
// Once opening the session has been tried, the exits pass through shut_down, and pacerate_main
// catches the exceptions that end the program early so that they reach it too.
void print_menu();

namespace {

constexpr uint32_t kCryptoUser = 1;
constexpr StatusCode kAlreadyLoggedIn = 159;

}  // namespace

// Latency mode fixes one worker and skips the remaining questions; throughput mode asks blocking
// or not first, because that answer picks the thread limit.
void choose_mode() {
    Settings &s = settings();
    for (;;) {
        say("\nRUN LATENCY TEST (Y/N) ");
        std::optional<bool> yes = yes_no(read_first_of_line());
        if (!yes) continue;
        s.latency_test = *yes ? 1 : 0;
        break;
    }
    if (s.latency_test) {
        s.RunThreads = 1;
        return;
    }
    for (;;) {
        line("Please enter the test type ");
        line("BLOCKING---------------------->B");
        line("NON BLOCKING------------------>N");
        int c = std::toupper(read_char());
        if (c == 'B' || c == 'N') {
            s.non_blocking = c == 'N';
            break;
        }
    }
    const int max = s.non_blocking ? kMaxNonBlockingThreads : kMaxBlockingThreads;
    for (;;) {
        say("Please enter the number of threads [MAX=%d] : ", max);
        std::optional<int> n = read_number();
        // The optional is tested before it is read, so input that is not a number gets the same
        // error as one out of range.
        if (n && *n >= 1 && *n <= max) {
            s.RunThreads = static_cast<uint32_t>(*n);
            return;
        }
        say("\nERROR:  number of threads should be 1 to %d\n", max);
    }
}

void ask_run_time() {
    for (;;) {
        say("Please enter the time in seconds to run the test [MAX=%d]: ", kMaxRunTime);
        std::optional<int> n = read_number();
        if (n && *n >= 1 && *n <= kMaxRunTime) {
            settings().RunTime = static_cast<uint32_t>(*n);
            return;
        }
        say("\nERROR:  time should be 1 to %d\n", kMaxRunTime);
    }
}

void ask_iterations() {
    line("\n-------- Running Latency Test --------");
    for (;;) {
        say("\nEnter Number of iterations for the test [MIN = 1] [MAX = %u]: ",
            static_cast<unsigned>(kMaxIterations));
        std::optional<int> n = read_number();
        if (!n) {
            say("\nERROR: iterations should be 1 to %d\n", kMaxIterations);
        } else if (*n < 1 || *n > kMaxIterations) {
            say("\nERROR: Number of iterations should be 1 to %u\n",
                static_cast<unsigned>(kMaxIterations));
        } else {
            settings().num_iter = static_cast<uint32_t>(*n);
            return;
        }
    }
}

char menu_answer() {
    for (;;) {
        print_menu();
        std::string answer;
        // Empty lines are read past without printing the menu again; a longer answer such as "12"
        // is refused and the menu returns.
        do answer = read_line();
        while (answer.empty());
        if (answer.size() == 1) return answer[0];
        line("Invalid Option");
    }
}

namespace {

void menu_loop() {
    const Settings &s = settings();
    for (;;) {
        // Asked before each menu, so every latency run can have its own count.
        if (s.latency_test) ask_iterations();
        uint32_t type = 0;
        MenuAction action = menu_choice(menu_answer(), &type);
        // A refused choice falls through both tests: its message is already printed, and the next
        // round shows the menu again.
        if (action == MenuAction::Exit) return;
        if (action == MenuAction::Run)
            local_spawn_thread(s.RunThreads, type, s.non_blocking, s.audit_data);
    }
}

// Everything after the session is opened; the exit status.
int logged_in_part() {
    Settings &s = settings();
    PartitionInfo info{};
    if (StatusCode rc = Zym2GetPartitionInfo(s.main_session_handle, kPartition, 11, &info)) {
        say("\nZym2GetPartitionInfo failed with error %s\n", Zym2ResultAsString(rc));
        return 0;
    }
    s.fipsState = static_cast<int8_t>(info.fips_state);
    // The state is held as a signed byte and widened with its sign, so -1 prints as ffffffff.
    say("\n Current FIPS mode is: %08x\n", static_cast<unsigned>(static_cast<int>(s.fipsState)));
    choose_mode();
    StatusCode rc = Zym2LoginHSM2(s.main_session_handle, kCryptoUser, s.pUserName,
                                  static_cast<uint32_t>(std::strlen(s.pUserName)),
                                  reinterpret_cast<const uint8_t *>(s.pUserPswd),
                                  static_cast<uint32_t>(std::strlen(s.pUserPswd)), nullptr);
    // A user who is already logged in counts as success, and the tool goes on with the existing
    // login.
    if (rc != 0 && rc != kAlreadyLoggedIn) {
        say("Unable to login to vtq board %d %s \n", static_cast<int>(rc), Zym2ResultAsString(rc));
        return 0;
    }
    if (!s.latency_test) ask_run_time();
    menu_loop();
    return 0;
}

// Logout and close use the session handle, so they come before the library's shut-down.
// OPENSSL_cleanse wipes the password because the compiler could drop a plain memset.
int shut_down(int status) {
    Settings &s = settings();
    Zym2LogoutHSM2(s.main_session_handle);
    Zym2CloseSession(s.main_session_handle);
    PceShutdown();
    OPENSSL_cleanse(s.pUserPswd, sizeof s.pUserPswd);
    std::fflush(out());
    return status;
}

}  // namespace

void PceShutdown() {
    Zym2Shutdown2(settings().application_id);
}

int pacerate_main(int argc, char **argv) {
    Settings &s = settings();
    if (int rc = parse_command_line(argc, argv, &s)) return rc;
    getrandom(s.Msg, kMsgLen);
    line("Initializing Zym2 library");
    if (s.pname_given) {
        say("#########################################################\n");
        say("Note : [-pname] argument not required in Kst-Client model\nIgnoring the argument\n");
        line("#########################################################");
    }
    if (StatusCode rc = Zym2Initialize3(s.dev_id, 0, kPartition, &s.application_id)) {
        say("\n\tZym2Initialize() returned 0x%x : %s\n", rc, Zym2ResultAsString(rc));
        line("Error while initializing Zym2 library");
        // shut_down is not used here, as no session has been opened yet, so the password is wiped
        // on the spot.
        OPENSSL_cleanse(s.pUserPswd, sizeof s.pUserPswd);
        return -1;
    }
    if (s.audit_data) {
        AuditUddRecord udd{};
        // The 17 characters of the text, without its terminating zero.
        udd.length = 17;
        std::memcpy(udd.data, "PACERATE_TEST_UDD", 17);
        if (StatusCode rc = Zym2SetAuditUDD(&udd)) {
            say("\n\tZym2SetAuditUDD returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
            OPENSSL_cleanse(s.pUserPswd, sizeof s.pUserPswd);
            return 1;
        }
    }
    uint8_t scratch[64] = {};
    if (Zym2OpenEncryptSession(s.application_id, &s.main_session_handle, 1, scratch)) {
        line("Error opening a session");
        return shut_down(0);
    }
    try {
        return shut_down(logged_in_part());
    } catch (const InputEnded &) {
        // End of input is a normal end and gives 0, while ProgramEnd brings its own status.
        return shut_down(0);
    } catch (const ProgramEnd &e) {
        return shut_down(e.status);
    }
}

}  // namespace perftool
