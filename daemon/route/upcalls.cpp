// The tables through which the server side, the resource tracker and the
// intake call the layers above them (server_upcalls.h, rsrc_upcalls.h,
// intake_upcalls.h). This layer sees every one of those functions; the
// tables are constant, so they hold their entries before any thread runs.
#include "always_auth.h"
#include "app_intake.h"
#include "err_ring.h"
#include "intake_upcalls.h"
#include "request_routing.h"
#include "rsrc_tables.h"
#include "rsrc_upcalls.h"
#include "server_upcalls.h"

const ServerUpcalls server_upcalls = {
    daemon_app_readcb,
    pending_list_user_handling,
    is_app_connection_open,
    verify_opcode_for_sign_decrypt,
};

const RsrcUpcalls rsrc_upcalls = {
    intake_forget_connection,
};

const IntakeUpcalls intake_upcalls = {
    send_to_server,
    update_cluster_error,
    clear_cluster_error,
    get_app_error_state,
};
