// The key pair commands (genRSAKeyPair, genDSAKeyPair, genECCKeyPair),
// createPublicKey and listECCCurveIds.
#include "commands.h"
#include "key_tables.h"

namespace keyutil {

StatusCode listECCCurveIds(int, char **) {
    print_curve_ids();
    return 0;
}

}  // namespace keyutil
