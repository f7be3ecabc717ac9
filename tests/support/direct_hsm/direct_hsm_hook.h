// The direct build's request hook pointed at a PlainHsmLink: every request
// of the program's SDK calls goes to that link's node. Programs linked with
// the direct build only; one link at a time, installed and removed by the
// test's thread.
#ifndef AW_DIRECT_HSM_HOOK_H
#define AW_DIRECT_HSM_HOOK_H

#include "plain_hsm_link.h"

namespace aw::directhsm {

// Points kst_mgmt_request_handler_func_pointer at `link` (null removes it).
// The hook answers 7 to call types other than 0, as the management
// utility's handler does.
void install_hook(PlainHsmLink *link);

}  // namespace aw::directhsm

#endif
