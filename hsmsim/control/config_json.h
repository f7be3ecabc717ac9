// The hsmsim program's JSON configuration: control port, defaults for every
// node, and the nodes with their settings and initial faults. Every key is
// declared once in config_json.cpp; hsmsim.sample.json shows them all.
#ifndef HSMSIM_CONFIG_JSON_H
#define HSMSIM_CONFIG_JSON_H

#include <json-c/json.h>

#include <string>
#include <vector>

#include "sim_types.h"

namespace hsmsim {

class Node;

// One node of the configuration with the faults it starts with.
struct ProgramNode {
    NodeConfig cfg;
    bool has_id = false;
    std::vector<AnswerFault> faults;
    std::vector<RecordFault> record_faults;
    Liveness liveness;
    std::vector<CloseAfter> close_after;
    bool refuse_connections = false;
};

struct ProgramConfig {
    int control_port = 0;  // 0: the system picks; -1: no control interface
    ClusterKeys keys = default_cluster_keys();  // given to every node
    std::vector<ProgramNode> nodes;
};

// Reads and checks the file (comments allowed). False with a message that
// names the file, the key and what is wrong.
bool read_program_config(const std::string &path, ProgramConfig *out, std::string *err);

// Settings a running node may change ("set" on the control interface):
// zone_id, partition, fips_state, awpay_mode, firmware, idleness, version.
bool apply_runtime_settings(json_object *o, NodeConfig *cfg, std::string *err);

// Installs a configured node's initial faults.
bool apply_initial_faults(Node &node, const ProgramNode &pn, std::string *err);

// True for 127.0.0.0/8 and ::1: the simulator serves loopback only.
bool is_loopback_literal(const std::string &address);

}  // namespace hsmsim

#endif
