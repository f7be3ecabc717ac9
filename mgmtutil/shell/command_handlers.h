// Handlers of the command families (users, HSM and partition, keys,
// quorum, backup and certificates), one file a family.
#ifndef AMBERW_COMMAND_HANDLERS_H
#define AMBERW_COMMAND_HANDLERS_H

#include "libcommand.h"

namespace amberw {

// Entry points for the user, partition, key, quorum, backup and certificate commands. They share
// one signature because the grammar builder stores a row's handler in the end node of its chain,
// and the engine calls it with the parsed line. The shell's pre-command hook, which refreshes the
// membership and releases dropped servers, is set for the engine as a whole, so nothing here
// declares it. The builder compares handler addresses just for exit, quit and info server; a row
// with a handler from here is sorted by its modes and help mask.
int getkeydiffmap_end_func(ParsedCommand *cmd);
int gethsminfo_cmd_end_func(ParsedCommand *cmd);
int inithsm_cmd_end_func(ParsedCommand *cmd);
int zeroizehsm_cmd_end_func(ParsedCommand *cmd);
int loginhsm_cmd_end_func(ParsedCommand *cmd);
int logout_cmd_end_func(ParsedCommand *cmd);
int createuser_cmd_end_func(ParsedCommand *cmd);
int deleteuser_cmd_end_func(ParsedCommand *cmd);
int unlockuser_cmd_end_func(ParsedCommand *cmd);
int listusers_end_cmd_func(ParsedCommand *cmd);
int disableUserAccess_cmd_end_func(ParsedCommand *cmd);
int getcert_end_cmd_func(ParsedCommand *cmd);
int getcertreq_end_cmd_func(ParsedCommand *cmd);
int storecert_end_cmd_func(ParsedCommand *cmd);
int removecert_end_cmd_func(ParsedCommand *cmd);
int getpartinfo_end_cmd_func(ParsedCommand *cmd);
int findallkeys_end_cmd_func(ParsedCommand *cmd);
int storefixedkey_end_cmd_func(ParsedCommand *cmd);
int backup_partition_end_cmd_func(ParsedCommand *cmd);
int restore_partition_end_cmd_func(ParsedCommand *cmd);
int clone_end_cmd_func(ParsedCommand *cmd);
int set_node_id_end_cmd_func(ParsedCommand *cmd);
int rename_pco_end_func(ParsedCommand *cmd);
int change_passwd_end_func(ParsedCommand *cmd);
int set_m_val_end_cmd_func(ParsedCommand *cmd);
int get_m_val_end_cmd_func(ParsedCommand *cmd);
int getkeyinfo_end_func(ParsedCommand *cmd);
// Whether a command counts as read-only hangs on its typed word, not on its handler. The match is
// case-sensitive and by prefix: a word starting with "getKeyInfo" sets info_cmd, while no list
// entry matches one starting with "getUser".
int getuserdiffmap_end_func(ParsedCommand *cmd);
int getUserHash_end_func(ParsedCommand *cmd);
int getSingleUserHash_end_func(ParsedCommand *cmd);
int getpolicy_end_func(ParsedCommand *cmd);
int setpolicy_end_func(ParsedCommand *cmd);
int generatekek_cmd_end_func(ParsedCommand *cmd);
int setattribute_cmd_end_func(ParsedCommand *cmd);
int getattribute_cmd_end_func(ParsedCommand *cmd);
int listattributes_cmd_end_func(ParsedCommand *cmd);
int sharekey_cmd_end_func(ParsedCommand *cmd);
int synckey_cmd_end_func(ParsedCommand *cmd);
int syncuser_cmd_end_func(ParsedCommand *cmd);
int gettoken_cmd_end_func(ParsedCommand *cmd);
int approvetoken_cmd_end_func(ParsedCommand *cmd);
int deltoken_cmd_end_func(ParsedCommand *cmd);
int listtoken_cmd_end_func(ParsedCommand *cmd);
int reg_mofn_pubkey_cmd_end_func(ParsedCommand *cmd);
int reg_quorum_pubkey_cmd_end_func(ParsedCommand *cmd);
// The read-only list matches by prefix, so a word that begins with "getToken" is covered by that
// entry alone, and any new command whose word starts that way is classed as read-only too.
int gettokentimeout_cmd_end_func(ParsedCommand *cmd);
int settokentimeout_cmd_end_func(ParsedCommand *cmd);
int set_auditudd_cmd_end_func(ParsedCommand *cmd);
int get_auditudd_cmd_end_func(ParsedCommand *cmd);
int listKBKSlots_cmd_end_func(ParsedCommand *cmd);
int setKBKPrimary_cmd_end_func(ParsedCommand *cmd);
int modifykeyowner_func(ParsedCommand *cmd);
int setHSMConfig_end_func(ParsedCommand *cmd);
int getChallenge_end_func(ParsedCommand *cmd);
int unlockCO_end_func(ParsedCommand *cmd);
int getConfigPreGenCacheSize_end_func(ParsedCommand *cmd);
int getPreGenCacheSize_end_func(ParsedCommand *cmd);
int setConfigPreGenCacheSize_end_func(ParsedCommand *cmd);
int getUserInfo_end_func(ParsedCommand *cmd);
int setUserAttributes_end_func(ParsedCommand *cmd);
int rotateCert_end_cmd_func(ParsedCommand *cmd);
int smAppCtrl_cmd_end_func(ParsedCommand *cmd);
int smAppDelete_cmd_end_func(ParsedCommand *cmd);
int smAppDiagInfo_cmd_end_func(ParsedCommand *cmd);
int smAppUpdate_cmd_end_func(ParsedCommand *cmd);

}  // namespace amberw

#endif
