// The commands that initialise, zeroize and describe an HSM and its
// partition, set its node id and generate its key encryption key.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "caution_texts.h"
#include "cli_shell.h"
#include "command_handlers.h"
#include "hsm_commands.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "server_table.h"
#include "sessions.h"
#include "user_ops.h"
#include "zym2_board_config.h"

namespace amberw {

namespace {

// Runs the shell commands that change or describe a whole HSM. Each handler settles the mode,
// reads its arguments, asks the caution question where the command changes the HSM, and then calls
// a node function or an operation on one server. Initialising is the long path:
// inithsm_cmd_end_func collects the passwords, and inithsm_node checks the configuration and
// carries out the steps in order. The handlers return 0 even on failure, so the outcome is told by
// the printed messages.
constexpr uint32_t kInvalidInput = 0x4000021c;
// The highest limit a board file may set; check_au_password accepts 1 to 32.
constexpr int kMaxBoardPswdLen = 32;

// A password the command holds, wiped when it goes.
struct Secret {
    char text[kStringSlot] = {};
    // OPENSSL_cleanse is not optimised away as a plain memset before the end of an object's life
    // can be, and the destructor covers the early returns too.
    ~Secret() { OPENSSL_cleanse(text, sizeof text); }
};

// Holds borrowed pointers only: the parsed command and the Secret buffers must outlive
// inithsm_node.
struct InitRequest {
    const char *config_path;
    const char *user;
    const char *password;
    bool create_au;
    const char *au_password;
};

// The server of a server-mode command; null (and the message) elsewhere.
ServerConn *server_mode_only() {
    if (in_server_mode() && current_server()) return current_server();
    std::printf("Invalid mode, something gone wrong???\n");
    return nullptr;
}

// The board file's limit on the appliance user's password, and that
// password against it, are checked before the HSM is touched: found out
// later, they would leave it initialised without its end.
int check_au_password(const InitRequest &r, uint32_t max_len) {
    // Without an appliance user the limit is not looked at, so a file with no usable limit still
    // passes.
    if (!r.create_au) return 0;
    if (max_len < 1 || max_len > static_cast<uint32_t>(kMaxBoardPswdLen)) {
        std::printf("Invalid max password length\n");
        return static_cast<int>(kInvalidInput);
    }
    // A password exactly as long as the limit is accepted: with a limit of 12, 12 characters pass
    // and 13 do not.
    if (std::strlen(r.au_password) > max_len) {
        std::printf("Password length is not in range of min len %d and max len %u.\n", kMinPswdLen,
                    max_len);
        return static_cast<int>(kInvalidInput);
    }
    return 0;
}

// Refuses what it can before initHSMCommand; from there on the first failing step ends the run and
// its status is returned. Nothing here undoes the steps already done.
int inithsm_node(ServerConn *s, const InitRequest &r) {
    if (!s || !r.config_path || !r.user || !r.password) {
        std::printf("initHSM failed: Invalid inputs\n");
        return -1;
    }
    if (server_uses_e2e(s)) {
        std::printf("initHSM failed: initHSM cannot be done in 'E2E' mode\n");
        return -1;
    }
    HsmInitConfig cfg{};
    uint32_t max_len = 0;
    int32_t node_id = -1;
    uint32_t read = read_board_configuration(r.config_path, &cfg, &max_len, &node_id);
    if (read != 0) {
        std::printf("initHSM failed: Invalid configuration file\n");
        return static_cast<int>(read);
    }
    // The state is held big-endian in the configuration and must be converted before the
    // comparison.
    const uint32_t fips = get_be32(reinterpret_cast<const uint8_t *>(&cfg.fips_state));
    // A g_fips_state of -1 sets no expectation, so the file may then ask for any state.
    if (g_fips_state != -1 && static_cast<int>(fips) != g_fips_state) {
        std::printf("initHSM failed: Incorrect fips state (%u) in input. Expected fips state: %d\n",
                    fips, g_fips_state);
        return -1;
    }
    if (int rc = check_au_password(r, max_len)) return rc;
    if (int rc = initHSMCommand(s, &cfg, static_cast<uint32_t>(node_id))) return rc;
    if (int rc = genPEKCommand(s)) {
        std::printf("initHSM failed: unable to generate PEK\n");
        return rc;
    }
    // The users are created after the PEK and before initHSMDoneCommand, which closes the
    // initialisation.
    if (int rc = createUserCommand(s, "preCO", r.user, r.password, "1fa", nullptr, 1, nullptr)) {
        std::printf("initHSM failed: unable to create preCO user\n");
        return rc;
    }
    if (r.create_au) {
        std::printf("\nCreating AU user.\n\tUser Name: app_user\n");
        if (int rc =
                createUserCommand(s, "AU", "app_user", r.au_password, "1fa", nullptr, 1, nullptr)) {
            std::printf("initHSM failed: unable to create AU user\n");
            return rc;
        }
    }
    if (int rc = initHSMDoneCommand(s)) {
        // With -2 the outcome is not known, so it is not reported as a failure.
        std::printf(rc == -2 ? "initHSM status unknown\n" : "initHSM failed\n");
        return rc;
    }
    // The HSM is already initialised here, so the message says so even though the new session
    // failed.
    if (int rc = init_to_hsm(s)) {
        std::printf("initHSM success, but unable to create session with server\n");
        handle_server_connection_failure(s);
        return rc;
    }
    if (int rc = set_encrypted_state(s)) {
        std::printf("initHSM success, but unable to set encrypted state of server\n");
        return rc;
    }
    return 0;
}

// Zeroizes first and then sets up the session again, because the state printed at the end is read
// after that. A failure of init_to_hsm is returned although the HSM has been zeroized.
int zerioze_node(ServerConn *s) {
    if (server_uses_e2e(s)) {
        std::printf("zeroizeHSM cannot be done in 'E2E' mode\n");
        return -1;
    }
    int rc = zeroizeHSMCommand(s);
    if (rc != 0) return rc;
    std::printf("zeroizeHSM success\n");
    rc = init_to_hsm(s);
    if (rc != 0) {
        handle_server_connection_failure(s);
        return rc;
    }
    char spare[24];
    // The cast makes a byte of 0xff read as -1, which is the zeroized state in the text table.
    std::printf("HSM state is %s\n",
                fips_state_text(static_cast<int8_t>(partition_fips_state(s)), spare));
    return 0;
}

// Has the shape run_on_all_nodes calls for each server; the second argument is not needed.
int hsm_info_on(ServerConn *s, void *) {
    std::printf("\t\t*** Server %d HSM Info ***\n", s->id);
    return gethsm_info_node(s);
}

}  // namespace

int inithsm_cmd_end_func(ParsedCommand *cmd) {
    ServerConn *s = server_mode_only();
    if (!s) return 0;
    const char *au = libcommand_string(cmd, 5);
    if (!au || std::strlen(au) != 1) {
        std::printf("Invalid argument for Create AU: only (0/1) accepted\n");
        return 0;
    }
    // The flag is checked before the password prompts, so a bad one costs the user no typing.
    if (au[0] != '0' && au[0] != '1') {
        std::printf("Invalid argument for Create AU, only (0/1) accepted\n");
        return 0;
    }
    Secret password, au_password;
    if (read_password_argument(libcommand_string(cmd, 3), PswdPrompt::Confirm, false,
                               password.text) != 0)
        return 0;
    const bool create_au = au[0] == '1';
    // The appliance user's password is always prompted for; the command line has no word for it.
    if (create_au && read_hidden_password("Enter AU password:", "Re-enter AU password:", false,
                                          au_password.text) != 0)
        return 0;
    // The caution text depends on whether an appliance user will be created, so the question comes
    // after the flag is known.
    if (!confirm_caution(create_au ? init_hsm_warning : init_hsm_no_au_warning)) return 0;
    InitRequest r{libcommand_string(cmd, 1), libcommand_string(cmd, 2), password.text, create_au,
                  au_password.text};
    if (inithsm_node(s, r) == 0) std::printf("initHSM success\n");
    return 0;
}

int zeroizehsm_cmd_end_func(ParsedCommand *) {
    ServerConn *s = server_mode_only();
    if (!s || !confirm_caution(warning1)) return 0;
    zerioze_node(s);
    return 0;
}

int gethsminfo_cmd_end_func(ParsedCommand *) {
    // Works in both modes: one server in server mode, otherwise a run over the nodes with
    // hsm_info_on.
    if (in_server_mode()) {
        gethsm_info_node(current_server());
        return 0;
    }
    AllNodesOp op{hsm_info_on, nullptr,      nullptr, "Getting HSM Info on node %d(%s) failed\n",
                  nullptr,     RetryForm::A, false};
    run_on_all_nodes(op, "Getting HSM Info on %d nodes\n");
    return 0;
}

int getpartinfo_end_cmd_func(ParsedCommand *) {
    if (ServerConn *s = server_mode_only()) get_part_info_node(s);
    return 0;
}

int set_node_id_end_cmd_func(ParsedCommand *cmd) {
    ServerConn *s = server_mode_only();
    if (!s || !confirm_caution(node_id_change_warning)) return 0;
    uint32_t node_id = 0;
    libcommand_uint32val(cmd, 2, &node_id);
    // Compares the first two characters only, so "CO" passes while "preCO" does not.
    if (!s->sess.logged_in || std::strncmp(s->sess.user_type, "CO", 2) != 0) {
        std::printf("setnodeID failed: 'CO' user is not logged in\n");
        return 0;
    }
    if (set_node_id(s, node_id) == 0) std::printf("setnodeID success\n");
    return 0;
}

int generatekek_cmd_end_func(ParsedCommand *) {
    ServerConn *s = server_mode_only();
    if (!s || !confirm_caution(warning1)) return 0;
    if (generatekekCommand(s) == 0) std::printf("generateKEK success\n");
    return 0;
}

}  // namespace amberw
