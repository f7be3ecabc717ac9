// The hsmsim program's control interface: a TCP listener on 127.0.0.1 that
// takes one JSON object per line and answers one per line ({"ok": true, ...}
// or {"ok": false, "error": "..."}). One thread serves one client at a time;
// commands act on the simulator through its thread-safe node API.
//
// Commands ("cmd"), with "node" naming a node id where one is acted on:
//   nodes                                  -> {"nodes": [{"node_id", "port"}]}
//   fault         {node, fault}            add an answer fault
//   record_fault  {node, fault}            add a record fault
//   liveness      {node, liveness}         set the liveness knobs
//   close_after   {node, rule}             add a close-after rule
//   clear_faults  {node}
//   set           {node, settings}         zone_id, partition, fips_state, ...
//   cluster_info  {node, [version, entries], [scope]}  (set and) send 'U'
//   hang          {node, [scope]}          send 'p'
//   renegotiate   {node, [scope]}          send '@'
//   close         {node, [scope]}          close connections
//   refuse        {node, refuse}           refuse or accept TCP
//   user          {node, name, [partition]} -> {"user": {name, type, failures,
//                                          locked, two_factor}} (no password)
//   unlock_user   {node, name, [partition]} unlock and clear the failure count
//   observations  {[since]}                -> {"next", "entries": [...]} (the latest
//                                          entries; numbers stay as older ones go)
//   counts        {node}                   -> {"counts": [{msg_type, opcode,
//                                          requests, answers}]} since the start
//   provision_key {node, key: {handle, class, key_type, value (hex), [owner],
//                 [attributes] (hex template), [mechanism], [partition]}}
//                                          put a key into the store as it stands
//   objects       {node, [partition]}      -> {"objects": [{handle, class, key_type,
//                                          token, tombstoned, owner, users, value (hex),
//                                          attributes (hex list)}]}
//   attestation_key {node}                 -> {"public_key": DER SubjectPublicKeyInfo
//                                          in hex} that checks attestations
//   info_overlay  {node, record (148|162), [offset], [bytes] (hex), [clear]}
//                                          bytes laid over the HSM or partition
//                                          information record the node answers
//   stop                                   end the program
#ifndef HSMSIM_CONTROL_SERVER_H
#define HSMSIM_CONTROL_SERVER_H

#include <functional>
#include <string>
#include <thread>

#include "simulator.h"

namespace hsmsim {

class ControlServer {
  public:
    ControlServer(Simulator &sim, std::function<void()> on_stop)
        : sim_(sim), on_stop_(std::move(on_stop)) {}
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listens on 127.0.0.1 (`port` 0: the system picks) and serves on a thread.
    bool start(uint16_t port, std::string *err);
    void stop();
    uint16_t port() const { return port_; }

    // One request line in, one answer line out (no newline). Public so the
    // command table can be tested without a socket.
    std::string handle(const std::string &line);

  private:
    void run();
    void serve(int fd);

    Simulator &sim_;
    std::function<void()> on_stop_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace hsmsim

#endif
