// What crypto-engine commands leave in an HSM context between requests:
// the result a class-7 operation kept instead of answering it. One record
// per context, owned by the node's model and dropped with the context;
// loop thread only.
#ifndef HSMSIM_ENGINE_CONTEXT_H
#define HSMSIM_ENGINE_CONTEXT_H

#include "key_object.h"

namespace hsmsim {

struct EngineContext {
    SecretBytes result;  // the output of the last class-7 operation
};

}  // namespace hsmsim

#endif
