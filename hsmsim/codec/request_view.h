// The one view a command handler gets of a request, whether it came as a
// plain request body or as an end-to-end record: the request fields and the
// input bytes laid end to end. Pure functions.
#ifndef HSMSIM_REQUEST_VIEW_H
#define HSMSIM_REQUEST_VIEW_H

#include <string>
#include <vector>

#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

struct RequestView {
    bool e2e = false;
    uint16_t req_class = 0, opcode = 0, param1 = 0, param2 = 0, dlen = 0, rlen = 0;
    uint64_t context = 0;
    uint64_t key_handle = 0;  // plain: the request part's; e2e: the extra block's, if any
    uint32_t session = 0;     // masked; plain: the header's; e2e: the packet's
    bool attest = false;      // the request asks for an attestation output
    // Plain: each output's length as its descriptor gives it; e2e records
    // carry only their total (`rlen`), so this stays empty.
    std::vector<uint32_t> outs;
};

// The message class a request class travels under, as the HSM reads it.
uint8_t message_class_of(uint16_t req_class);

// A plain request body: the request part and the descriptors must describe
// the body exactly (inputs then outputs, `dlen` the input total, `rlen` the
// output total) and its class must be the header's; `data` gets the inputs end to end. False with
// the reason.
bool normalise_plain(const DaemonMsgHeader &hdr, const Bytes &body, RequestView *view, Bytes *data,
                     std::string *why);

// The view of a decrypted request packet (its data is already contiguous).
RequestView view_of_packet(const DaemonMsgHeader &hdr, const PacketHeader &packet,
                           uint64_t extra_key_handle);

}  // namespace hsmsim

#endif
