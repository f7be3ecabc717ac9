// One accepted connection of a node: a libevent buffered stream (outer TLS or
// plain TCP) cut into whole messages for the dispatcher. Owned by its Node;
// lives and dies on the node's loop thread.
#ifndef HSMSIM_CONNECTION_H
#define HSMSIM_CONNECTION_H

#include <event2/bufferevent.h>

#include <chrono>
#include <deque>
#include <string>
#include <utility>

#include "link.h"
#include "conn_state.h"
#include "wire.h"

namespace hsmsim {

class Node;

class Connection : public Link {
  public:
    Connection(Node &node, uint64_t id, bufferevent *bev, bool tls);
    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void start();
    ConnState &state() { return st_; }
    bool tls() const { return tls_; }

    void send(const Bytes &msg) override;
    void send_after(std::chrono::milliseconds delay, Bytes msg) override;
    void close(const std::string &why) override;
    bool closed() const override { return closed_; }
    // Reads nothing more and closes once what was written has gone out.
    void close_when_flushed(const std::string &why);
    // Runs the messages held while a command computed, then goes on
    // reading; they stop again at the next command that computes.
    void read_held();

  private:
    static void on_flushed(bufferevent *bev, void *arg);
    static void on_read(bufferevent *bev, void *arg);
    static void on_event(bufferevent *bev, short what, void *arg);
    static void on_tls_info(const SSL *ssl, int where, int ret);
    void read_messages();

    Node &node_;
    bufferevent *bev_;
    bool tls_;
    bool closed_ = false;
    bool draining_ = false;
    std::string drain_why_;
    ConnState st_;
    // Messages that came while a command computed, with their arrival.
    std::deque<std::pair<Message, std::chrono::steady_clock::time_point>> held_;
};

}  // namespace hsmsim

#endif
