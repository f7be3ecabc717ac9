// The help blocks of the quorum token, sign and verify, derive and atomic
// generate-and-wrap commands.
#ifndef KEYUTIL_CRYPTO_HELP_TEXTS_H
#define KEYUTIL_CRYPTO_HELP_TEXTS_H

#include "conventions.h"

namespace keyutil {

extern const HelpText kGetTokenHelp, kApproveTokenHelp, kListTokensHelp, kDelTokenHelp, kSignHelp,
    kVerifyHelp, kAtomicSymHelp, kAtomicPairHelp;

// The offered signature mechanisms, index and name, in the help's order.
struct SignMechanismName {
    int index;
    const char *name;
};
extern const SignMechanismName kSignMechanismNames[15];

}  // namespace keyutil

#endif
