// The help blocks of the session, user, partition, certificate, context and
// audit commands.
#ifndef KEYUTIL_HELP_TEXTS_H
#define KEYUTIL_HELP_TEXTS_H

#include "conventions.h"

namespace keyutil {

extern const HelpText kLoginHelp, kLogoutHelp, kGetCertHelp, kError2StringHelp, kAllocContextHelp,
    kFreeContextHelp, kAuthUserHelp, kSetAuditUddHelp, kGetAuditUddHelp;

}  // namespace keyutil

#endif
