// The help blocks of the key import and export commands.
#ifndef KEYUTIL_TRANSFER_HELP_TEXTS_H
#define KEYUTIL_TRANSFER_HELP_TEXTS_H

#include "conventions.h"

namespace keyutil {

extern const HelpText kImSymKeyHelp, kExSymKeyHelp, kWrapKeyHelp, kUnWrapKeyHelp,
    kImportPrivateKeyHelp, kExportPrivateKeyHelp, kUnWrapKeyWithSizeHelp, kAesWrapUnwrapHelp,
    kAesUnwrapPkcs5Help;

}  // namespace keyutil

#endif
