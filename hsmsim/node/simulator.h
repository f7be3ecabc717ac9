// The in-process simulated cluster: N nodes on loopback, each with its own
// loop thread, sharing one observation log. Start once, stop once (or let
// the destructor stop it); nodes are reached by index or node id.
#ifndef HSMSIM_SIMULATOR_H
#define HSMSIM_SIMULATOR_H

#include <memory>
#include <string>
#include <vector>

#include "node.h"
#include "observation_log.h"
#include "sim_types.h"

namespace hsmsim {

class Simulator {
  public:
    Simulator() = default;
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Checks the node ids (0..31, unique), starts every node and gives each
    // the cluster's CLUSTER_INFO (version 1, every node enabled). On failure
    // nothing stays running.
    bool start(const std::vector<NodeConfig> &nodes, std::string *err);
    void stop();

    size_t size() const { return nodes_.size(); }
    Node &node(size_t index) { return *nodes_.at(index); }
    Node *find_node(uint32_t node_id);
    ObservationLog &log() { return log_; }

    // One entry per node, as a CLUSTER_INFO lists them: in start order, with
    // the nodes of one zone together.
    std::vector<ClusterEntry> cluster_entries() const;
    // What a node reports as its cluster: every member but itself (the
    // daemon adds the reporting server's own entry).
    std::vector<ClusterEntry> peers_of(uint32_t node_id) const;

  private:
    ObservationLog log_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace hsmsim

#endif
