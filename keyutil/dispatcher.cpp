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
    {"getToken", &getToken},
    {"delToken", &delToken},
    {"approveToken", &approveToken},
    {"listTokens", &listTokens},
    // Key generation.
    {"genSymKey", nullptr},
    {"genPBEKey", nullptr},
    {"genParkingKey", nullptr},
    {"splitKey", nullptr},
    // Key pairs and public keys.
    {"rsaGenKeyPair", nullptr},
    {"genRSAKeyPair", nullptr},
    {"dsaGenKeyPair", nullptr},
    {"genDSAKeyPair", nullptr},
    {"genECCKeyPair", nullptr},
    {"createPublicKey", nullptr},
    {"listECCCurveIds", &listECCCurveIds},
    // Find, attributes, delete, masked and parked objects.
    {"parkObject", nullptr},
    {"unparkObject", nullptr},
    {"deleteKey", nullptr},
    {"setAttribute", nullptr},
    {"getKeyInfo", nullptr},
    {"findKey", nullptr},
    {"findSingleKey", nullptr},
    {"getAttribute", nullptr},
    {"listAttributes", nullptr},
    {"insertMaskedObject", nullptr},
    {"extractMaskedObject", nullptr},
    // Wrap and unwrap.
    {"wrapKey", nullptr},
    {"unWrapKey", nullptr},
    {"unWrapKeyWithSize", nullptr},
    {"aesWrapUnwrap", nullptr},
    {"aesUnwrapPkcs5Buffer", nullptr},
    // Import and export.
    {"importPrivateKey", nullptr},
    {"exportPrivateKey", nullptr},
    {"imSymKey", &imSymKey},
    {"exSymKey", &exSymKey},
    {"importPubKey", &importPubKey},
    {"exportPubKey", &exportPubKey},
    {"atomicGenAndWrapSymKey", &atomicGenAndWrapSymKey},
    {"atomicGenAndWrapASymKey", &atomicGenAndWrapASymKey},
    // Derivation, signatures, handle-reference key files.
    {"deriveSymKey", &deriveSymKey},
    {"sign", &sign},
    {"verify", &verify},
    {"getPrivKeyfile", nullptr},
    {"getKestrixPrivKey", nullptr},
    {"IsValidKeyHandlefile", nullptr},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == 59, "the shell's 59 command words");

}  // namespace

const CommandRow *command_rows(size_t *count) {
    *count = sizeof kCommands / sizeof kCommands[0];
    return kCommands;
}

const CommandRow *find_command(const char *word) {
    for (const CommandRow &r : kCommands)
        if (std::strcmp(r.word, word) == 0) return &r;
    return nullptr;
}

StatusCode ZymUtil_main(int argc, char **argv, StatusCode *command_status) {
    *command_status = 0;
    const char *word = argc < 2 ? "help" : argv[1];
    if (std::strcmp(word, "exit") == 0) return kExitRequested;
    const CommandRow *row = find_command(word);
    if (!row || !row->handler) {
        Help_AllCommands(argv[0]);
        return 0;
    }
    *command_status = row->handler(argc, argv);
    return 0;
}

}  // namespace keyutil
