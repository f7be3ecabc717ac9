// What tests of the daemon against the simulated HSM share: simulated node
// settings that use the test PKI, and a daemon configuration that trusts it
// (plain text JSON written into the test's directory). Header only.
#ifndef AW_CLUSTER_SETUP_H
#define AW_CLUSTER_SETUP_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "loopback_port.h"
#include "sim_types.h"
#include "testpki.h"

namespace aw {

inline hsmsim::NodeConfig sim_node_config(const testpki::TestPki &pki, uint32_t id,
                                          uint32_t zone = 0) {
    hsmsim::NodeConfig c;
    c.node_id = id;
    c.zone_id = zone;
    c.tls.cert = pki.server.cert;
    c.tls.key = pki.server.key;
    c.tls.client_ca = pki.ca_cert;
    c.e2e.cert = pki.e2e_server.cert;
    c.e2e.key = pki.e2e_server.key;
    c.e2e.owner_ca = pki.e2e_owner_ca;
    return c;
}

// Makes `node` send its cluster's CLUSTER_INFO (every simulated node,
// version 1) right before its partition answer on the management
// connection: how a daemon configured with one node learns the others.
inline hsmsim::AnswerFault announce_cluster() {
    hsmsim::AnswerFault f;
    f.step = hsmsim::Step::PartitionInfo;
    f.scope = hsmsim::Scope::Management;
    f.unsolicited_before = 'U';
    return f;
}

struct DaemonConfOptions {
    int workers = 2;
    int reconnect_interval = 1;
    int daemon_id = 7;
    std::string log_level = "INFO";
    std::string log_dir;                                            // logfiles_location
    std::vector<std::pair<std::string, std::string>> client_extra;  // raw JSON values
    uint16_t dualfactor_port = 0;  // > 0: the smart-card listener on this port (plain)
};

// Writes a configuration naming the server 127.0.0.1:`port`, with TLS to
// the servers and the application listener on a free loopback port.
inline void write_daemon_conf(const std::string &path, const testpki::TestPki &pki, uint16_t port,
                              const DaemonConfOptions &o) {
    std::ostringstream c;
    c << "{\"ssl\": {\"certificate\": \"" << pki.client.cert << "\", \"pkey\": \"" << pki.client.key
      << "\", \"CApath\": \"" << pki.ca_path
      << "\", \"server_ssl\": \"yes\", \"server_ch_ssl_ciphers\": \"default\"},\n"
      << "\"client\": {\"socket_type\": \"TCPSOCKET\", \"CriticalAlertScript\": \"\", "
      << "\"tcp_port\": " << free_loopback_port() << ", \"workers\": " << o.workers
      << ", \"reconnect_attempts\": -1, \"reconnect_interval\": " << o.reconnect_interval
      << ", \"zoneid\": 0, \"daemon_id\": " << o.daemon_id << ", \"log_level\": \"" << o.log_level
      << "\", \"e2e_owner_crt_path\": \"" << pki.e2e_owner_ca << "\", "
      << "\"e2e_mutual_auth_cert_path\": \"\", \"e2e_mutual_auth_pkey\": \"\", "
      << "\"enable_3des_key_reuse\": \"no\", \"e2e_ciphers\": "
         "\"ECDHE-RSA-AES256-GCM-SHA384\", \"e2e_named_curveid\": \"prime256v1\", "
      << "\"logfiles_location\": \"" << o.log_dir << "\"";
    for (const auto &[k, v] : o.client_extra) c << ", \"" << k << "\": " << v;
    c << "},\n\"loadbalance\": {\"enable\": \"yes\", \"prefer_same_zone\": \"no\", "
         "\"success_rate_weight\": 50, \"relative_idleness_weight\": 50},\n"
         "\"dualfactor\": {\"enable\": \""
      << (o.dualfactor_port ? "yes" : "no") << "\", \"port\": "
      << (o.dualfactor_port ? o.dualfactor_port : 2226)
      << ", \"certificate\": \"\", "
         "\"pkey\": \"\", \"dualfactor_ssl\": \"no\", \"dualfactor_ch_ssl_ciphers\": "
         "\"default\", \"address_family\": \"ipv4\"},\n"
         "\"server\": {\"hostname\": \"127.0.0.1\", \"port\": "
      << port << "}}\n";
    std::ofstream(path) << c.str();
}

}  // namespace aw

#endif
