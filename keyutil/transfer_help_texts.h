// The help blocks of the key import and export commands.
#ifndef KEYUTIL_TRANSFER_HELP_TEXTS_H
#define KEYUTIL_TRANSFER_HELP_TEXTS_H

#include "conventions.h"

namespace keyutil {

extern const HelpText kImSymKeyHelp, kExSymKeyHelp;

}  // namespace keyutil

#endif
