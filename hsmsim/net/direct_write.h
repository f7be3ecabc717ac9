// Writing one message to a node connection's buffered stream. With nothing
// queued the bytes go to the socket at once: through the event loop the
// same answer costs a pass to arm the write event, one to write and one to
// disarm it. What the socket does not take now is queued on the
// bufferevent, whose next write finishes it, in order. Loop thread only.
#ifndef HSMSIM_DIRECT_WRITE_H
#define HSMSIM_DIRECT_WRITE_H

#include <event2/bufferevent.h>

#include <cstddef>
#include <cstdint>

namespace hsmsim {

// Sends `n` bytes after everything written before; false when the
// bufferevent refused the rest.
bool write_now_or_queue(bufferevent *bev, const uint8_t *p, size_t n);

}  // namespace hsmsim

#endif
