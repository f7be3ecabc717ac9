// Start and stop of the simulated cluster. Called from one controlling
// thread; the nodes run on their own threads in between.
#include "simulator.h"

#include <algorithm>
#include <map>
#include <set>

namespace hsmsim {

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(const std::vector<NodeConfig> &nodes, std::string *err) {
    std::set<uint32_t> ids;
    for (const NodeConfig &n : nodes) {
        if (n.node_id > 31 || !ids.insert(n.node_id).second) {
            *err = "node id " + std::to_string(n.node_id) + " is out of 0..31 or used twice";
            return false;
        }
        if (n.partition.empty() || n.partition.size() > 15) {
            *err = "node " + std::to_string(n.node_id) + ": partition name must be 1-15 characters";
            return false;
        }
    }
    for (const NodeConfig &n : nodes) {
        nodes_.push_back(std::make_unique<Node>(n, log_));
        if (!nodes_.back()->start(err)) {
            stop();
            return false;
        }
    }
    for (auto &n : nodes_) n->set_cluster_info(1, peers_of(n->node_id()));
    return true;
}

void Simulator::stop() {
    for (auto &n : nodes_) n->stop();
    nodes_.clear();
}

Node *Simulator::find_node(uint32_t node_id) {
    for (auto &n : nodes_)
        if (n->node_id() == node_id) return n.get();
    return nullptr;
}

std::vector<ClusterEntry> Simulator::cluster_entries() const {
    std::vector<ClusterEntry> out;
    std::map<int32_t, size_t> zone_rank;  // zones in the order their first node started
    for (const auto &n : nodes_) {
        NodeConfig cfg = n->config();
        auto zone = static_cast<int32_t>(cfg.zone_id);
        zone_rank.emplace(zone, zone_rank.size());
        out.push_back({cfg.address, n->port(), static_cast<int32_t>(cfg.node_id), zone, true,
                       n->util_port()});
    }
    // The receiver opens a new zone at every change of zone id, so the
    // entries of one zone stay together.
    std::stable_sort(out.begin(), out.end(), [&](const ClusterEntry &a, const ClusterEntry &b) {
        return zone_rank[a.zone_id] < zone_rank[b.zone_id];
    });
    return out;
}

std::vector<ClusterEntry> Simulator::peers_of(uint32_t node_id) const {
    std::vector<ClusterEntry> out;
    for (const ClusterEntry &e : cluster_entries())
        if (e.node_id != static_cast<int32_t>(node_id)) out.push_back(e);
    return out;
}

}  // namespace hsmsim
