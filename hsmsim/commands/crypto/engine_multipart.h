// The multi-part AES-GCM decryption that rides on the decrypt-and-encrypt
// request (class 15, 0x0101). The handler of that request
// (decrypt_encrypt_commands.cpp) serves the one-shot forms and hands these
// steps here. Loop thread only.
#ifndef HSMSIM_ENGINE_MULTIPART_H
#define HSMSIM_ENGINE_MULTIPART_H

#include "command_table.h"

namespace hsmsim {

// The request's header names a multi-part GCM decryption step.
bool is_gcm_multipart(const Request &req);
void gcm_multipart_decrypt(CommandCtx &ctx, const Request &req, Answer &a);

}  // namespace hsmsim

#endif
