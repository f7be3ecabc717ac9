// The CAUTION texts, byte for byte (trailing blanks are part of them).
#include "caution_texts.h"

namespace amberw {

// Builds the console's warning boxes from shared pieces. The macros are string literals that the
// compiler joins with the literals next to them, so each array is one constant text with no work
// at run time. A change to a macro changes the boxes that use it. The header's extern declarations
// must be seen first, because a const array at namespace scope would otherwise be private to its
// source file.
#define AW_STARS "****************************************************************\n"
#define AW_CAUTION "*************************CAUTION********************************\n"
// Shared by four boxes, so a new wording here must suit them all.
#define AW_NOT_IN_CLUSTER                                                \
    "This is a CRITICAL operation, should NOT be done when server(s) \n" \
    "is in a cluster.\n"
// Shared by warning and remove_cert_warning. It ends with a line break, so text that follows
// starts on its own line.
#define AW_ALL_NODES                                                     \
    "This is a CRITICAL operation, should be done on all nodes in the\n" \
    "cluster. Kst server does NOT synchronize these changes with the \n" \
    "nodes on which this operation is not executed or failed, please \n" \
    "ensure this operation is executed on all nodes in the cluster.  \n"

const char warning[] = AW_CAUTION AW_ALL_NODES AW_STARS;

const char warning1[] = AW_CAUTION AW_NOT_IN_CLUSTER AW_STARS;

const char cluster_change_warning[] =
    AW_CAUTION "Few nodes in the cluster are down or disconnected\n" AW_STARS;

const char node_id_change_warning[] = AW_CAUTION AW_NOT_IN_CLUSTER
    "Kst Server will exit if Node ID is changed. Kst Server will have\n"
    "to be restarted after correcting conf file\n" AW_STARS;

const char init_hsm_warning[] = AW_CAUTION AW_NOT_IN_CLUSTER
    "Kst Server will exit if Node ID or appliance user details \n"
    "are different in Kst Server conf file from command inputs. \n"
    "Kst Server will have to be restarted after correcting conf file\n" AW_STARS;

const char init_hsm_no_au_warning[] = AW_CAUTION AW_NOT_IN_CLUSTER
    "Partition must be restored to from a valid partition before \n"
    "exiting kst-server after initHSM. If kst-server exits before \n"
    "partition is restored to, partition will have to be zeroized \n"
    "before restarting kst-server\n" AW_STARS;

const char remove_cert_warning[] = AW_CAUTION AW_ALL_NODES
    "If PARTITION_TA certificate is removed, then session(s) using   \n"
    "the certificate will be closed.                                 \n" AW_STARS;

// Spells out its own, wider frame instead of using AW_CAUTION and AW_STARS, so changes to those
// don't reach it.
const char get_cluster_info_warning[] =
    "********************************************CAUTION"
    "***************************************************\n"
    "Cluster version is inconsistent in the cluster, Please fix the cluster info across "
    "cluster.\n"
    "***************************************************"
    "***************************************************\n";

// The leading line break sets the box apart from output that may have left the cursor in mid-line.
const char unlocked_session_warning[] = "\n" AW_CAUTION
                                        "Restricted session allows only 'changePswd' command\n"
                                        "Please enter 'y' for re-open session (or)\n"
                                        "Run 'reconnect force' command in server mode\n"
                                        "to re-open new session manually\n" AW_STARS;

// Has no closing line break, so the answer is typed on the same line as the question.
const char reopen_session_prompt[] = "\nDo you want to re-open session(y/n)?";

// Columns are set by tabs and blanks, so rows printed beneath it have to keep the same spacing to
// line up.
const char server_info_head[] = "Id\tHostname  \t\tPort\tState\t        Partition\t LoginState\n";

#undef AW_ALL_NODES
#undef AW_NOT_IN_CLUSTER
#undef AW_CAUTION
#undef AW_STARS

}  // namespace amberw
