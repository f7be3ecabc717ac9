// The smart-card hello version of this build, set once in the build
// (AW_DF_HELLO_VERSION); kept alone in its file so that a test program can
// be built with another version.
#include "df_hello.h"

#if !defined(AW_DF_HELLO_MAJOR) || !defined(AW_DF_HELLO_MINOR)
#error "the build sets AW_DF_HELLO_MAJOR and AW_DF_HELLO_MINOR"
#endif

DfVersion df_build_version() {
    return DfVersion{AW_DF_HELLO_MAJOR, AW_DF_HELLO_MINOR};
}
