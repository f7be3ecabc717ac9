// The command table and the dispatcher.
#include "dispatcher.h"

#include <cstring>

#include "shell_state.h"

namespace keyutil {

namespace {

// 59 words; rsaGenKeyPair/genRSAKeyPair, dsaGenKeyPair/genDSAKeyPair and
// getPrivKeyfile/getKestrixPrivKey share handlers.
constexpr CommandRow kCommands[] = {
    {"exit", nullptr},
    // Session, user, partition, certificate, context and audit commands.
    {"getHSMInfo", &getHSMInfo},
    {"getPartitionInfo", &getPartitionInfo},
    {"loginStatus", &loginStatus},
    {"listUsers", &listUsers},
    {"loginHSM", &login},
    {"logoutHSM", &logout},
    {"getCert", &getCert},
    {"Error2String", &Error2String},
    {"setAuditUDD", &setAuditUDD},
    {"getAuditUDD", &getAuditUDD},
    {"allocContext", &allocContext},
    {"freeContext", &freeContext},
    {"authUser", &authUser},
    // Quorum tokens.
    {"getToken", nullptr},
    {"delToken", nullptr},
    {"approveToken", nullptr},
    {"listTokens", nullptr},
    // Key generation.
    {"genSymKey", &genSymKey},
    {"genPBEKey", &genPBEKey},
    {"genParkingKey", &genParkingKey},
    {"splitKey", &splitKey},
    // Key pairs and public keys.
    {"rsaGenKeyPair", &genRSAKeyPair},
    {"genRSAKeyPair", &genRSAKeyPair},
    {"dsaGenKeyPair", &genDSAKeyPair},
    {"genDSAKeyPair", &genDSAKeyPair},
    {"genECCKeyPair", &genECCKeyPair},
    {"createPublicKey", &createPublicKey},
    {"listECCCurveIds", &listECCCurveIds},
    // Find, attributes, delete, masked and parked objects.
    {"parkObject", &parkObject},
    {"unparkObject", &unparkObject},
    {"deleteKey", &deleteKey},
    {"setAttribute", &setAttribute},
    {"getKeyInfo", &getKeyInfo},
    {"findKey", &findKey},
    {"findSingleKey", &findSingleKey},
    {"getAttribute", &getAttribute},
    {"listAttributes", &listAttributes},
    {"insertMaskedObject", &insertMaskedObject},
    {"extractMaskedObject", &extractMaskedObject},
    // Wrap and unwrap.
    {"wrapKey", &wrapKey},
    {"unWrapKey", &unWrapKey},
    {"unWrapKeyWithSize", &unWrapKeyWithSize},
    {"aesWrapUnwrap", &aesWrapUnwrap},
    {"aesUnwrapPkcs5Buffer", &aesUnwrapPkcs5Buffer},
    // Import and export.
    {"importPrivateKey", &importPrivateKey},
    {"exportPrivateKey", &exportPrivateKey},
    {"imSymKey", &imSymKey},
    {"exSymKey", &exSymKey},
    {"importPubKey", &importPubKey},
    {"exportPubKey", &exportPubKey},
    {"atomicGenAndWrapSymKey", nullptr},
    {"atomicGenAndWrapASymKey", nullptr},
    // Derivation, signatures, handle-reference key files.
    {"deriveSymKey", nullptr},
    {"sign", nullptr},
    {"verify", nullptr},
    {"getPrivKeyfile", &getKestrixPrivKey},
    {"getKestrixPrivKey", &getKestrixPrivKey},
    {"IsValidKeyHandlefile", &IsValidKeyHandlefile},
};
// Ties the row count to the number 59, so adding or removing a row stops the build until this
// figure is changed too. Rows with a null handler and the "exit" row count as well.
static_assert(sizeof kCommands / sizeof kCommands[0] == 59, "the shell's 59 command words");

}  // namespace

// Hands out the static table itself, not a copy, so the pointer stays valid for the whole run.
// There is no end marker: callers must stop at *count, and count must not be null.
const CommandRow *command_rows(size_t *count) {
    *count = sizeof kCommands / sizeof kCommands[0];
    return kCommands;
}

// Scans from the top with strcmp and returns the first match, so "findkey" does not find
// "findKey". A row may come back with a null handler, so a non-null result alone does not mean the
// command can run.
const CommandRow *find_command(const char *word) {
    for (const CommandRow &r : kCommands)
        if (std::strcmp(r.word, word) == 0) return &r;
    return nullptr;
}

StatusCode ZymUtil_main(int argc, char **argv, StatusCode *command_status) {
    *command_status = 0;
    const char *word = argc < 2 ? "help" : argv[1];
    // Tested ahead of the table lookup because the "exit" row has a null handler and would
    // otherwise print the command list.
    if (std::strcmp(word, "exit") == 0) return kExitRequested;
    const CommandRow *row = find_command(word);
    // Two cases meet here: "Sign" has no row, while "sign" has a row with a null handler. The
    // default word "help" has no row either, which is how an empty line gets the list.
    if (!row || !row->handler) {
        Help_AllCommands(argv[0]);
        return 0;
    }
    *command_status = row->handler(argc, argv);
    // A failing handler still gives 0 here: if it returns 0x81, only *command_status carries the
    // 0x81.
    return 0;
}

}  // namespace keyutil
