// How the dispatcher talks back through a connection without knowing its
// transport. Implemented by Connection; called on the node's loop thread.
#ifndef HSMSIM_LINK_H
#define HSMSIM_LINK_H

#include <chrono>
#include <string>

#include "wire.h"

namespace hsmsim {

class Link {
  public:
    virtual ~Link() = default;
    // Writes one whole message now, after everything written before.
    virtual void send(const Bytes &msg) = 0;
    // Writes one whole message after `delay` (if the connection still lives).
    virtual void send_after(std::chrono::milliseconds delay, Bytes msg) = 0;
    // Ends the connection; nothing more is read or written.
    virtual void close(const std::string &why) = 0;
    virtual bool closed() const = 0;
};

}  // namespace hsmsim

#endif
