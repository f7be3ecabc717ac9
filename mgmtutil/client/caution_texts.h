// The CAUTION boxes printed before a question, and the server table's
// header line. Constant texts, any thread.
#ifndef AMBERW_CAUTION_TEXTS_H
#define AMBERW_CAUTION_TEXTS_H

namespace amberw {

extern const char warning[];
extern const char warning1[];
extern const char cluster_change_warning[];
extern const char node_id_change_warning[];
extern const char init_hsm_warning[];
extern const char init_hsm_no_au_warning[];
extern const char remove_cert_warning[];
extern const char get_cluster_info_warning[];
extern const char unlocked_session_warning[];
extern const char reopen_session_prompt[];
extern const char server_info_head[];

}  // namespace amberw

#endif
