// The fixture the crypto known-answer tests run on: the direct build's
// calls against one simulated node, or, in the programs built with
// AW_CRYPTO_THROUGH_DAEMON, the client build's calls through the real
// daemon to a simulated node. Both offer the same members: `s_` (a
// session logged in as a crypto user), key(), context() and
// node_violations().
#ifndef CRYPTO_FIXTURE_H
#define CRYPTO_FIXTURE_H

#ifdef AW_CRYPTO_THROUGH_DAEMON
#include "daemon_crypto_fixture.h"
#else
#include "direct_crypto_fixture.h"
#endif

#endif
