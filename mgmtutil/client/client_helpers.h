// Small services shared by the per-server operations and the shell: texts
// of the utility's own results, the two prompts, the unlockCO template, the
// pre-generated cache print-out, password transport encryption, the
// mechanism and curve tables and the smart-card listener's TLS context.
// Shell thread, except the pure tables (any thread).
#ifndef AMBERW_CLIENT_HELPERS_H
#define AMBERW_CLIENT_HELPERS_H

#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>

#include "mgmt_config.h"
#include "server_conn.h"

namespace amberw {

const char *result_to_string(int code);
bool validate_serverID_in_range(uint32_t id);

// Where the prompts read their answers (standard input unless a test says
// otherwise).
void set_prompt_input(FILE *in);
// 0 = yes (go on), 1 = no.
int print_message_and_read_confirmation(const char *text, const char *prompt, bool ask);
int read_confirmation_option(const char *prompt);
// One line of the prompts' input without its newline, at most `keep`
// characters kept; false at end of input.
bool read_prompt_line(char *buf, size_t keep);

int create_unlockCO_template_file(const char *path);
char *get_unlockCO_sign_path_for_node(const char *path, uint32_t server_id);

uint32_t dump_pregen_cache(const char *out_path, const uint8_t *list, uint32_t len, int server_id);

uint32_t encrypt_pswd2(uint32_t session, const char *pswd, uint32_t len, uint8_t *out,
                       uint32_t *out_len, const uint8_t *key, uint32_t key_len,
                       const NonceBlock *nonce);
uint32_t encrypt_pswd(uint32_t session, const char *pswd, uint32_t len, uint8_t *out,
                      uint32_t *out_len, const NonceBlock *nonce);

int32_t get_openssl_curve_id(int32_t nid);
int32_t get_key_type(int32_t key_nid);
int32_t get_wrap_mechanism(uint32_t index);
int32_t get_sign_mechanism(uint32_t index);

SSL_CTX *init_server_CTX(const ScardListenerConfig *settings);
int load_certificates(SSL_CTX *ctx, const char *cert_file, const char *key_file);

// A fixed "/opt/..." path, moved under AW_ROOT when that is set (tests).
// False when it does not fit.
bool opt_path(const char *real_path, char *buf, size_t len);

}  // namespace amberw

#endif
