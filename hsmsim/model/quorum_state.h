// What a partition holds of the quorum (M of N) scheme: the M value of
// each service, the tokens issued on this node with the approvals counted
// for each, and the two validity settings. Part of the node's model: loop
// thread only.
#ifndef HSMSIM_QUORUM_STATE_H
#define HSMSIM_QUORUM_STATE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hsmsim {

constexpr uint16_t kServiceUseKey = 5, kServiceManageKey = 6, kLastService = 10;

struct QuorumToken {
    uint16_t id = 0;
    uint16_t service = 0;
    uint64_t key = 0;  // services 5 and 6 only
    std::string user;
    uint64_t validity = 0;   // seconds: the creation timeout when issued
    uint64_t validity2 = 0;  // seconds: the approval timeout when issued
    uint16_t required = 0;   // the service's M value when issued
    std::chrono::steady_clock::time_point issued{};
    // Approvals counted, by approver type and name.
    std::vector<std::pair<uint32_t, std::string>> approvers;
    bool timed_out(std::chrono::steady_clock::time_point now) const {
        return validity && now - issued >= std::chrono::seconds(validity);
    }
};

struct QuorumState {
    std::map<uint16_t, uint8_t> m_values;  // service -> M; absent: 0
    std::vector<QuorumToken> tokens;       // in issue order
    uint16_t last_token_id = 0;
    uint32_t creation_timeout = 600, approval_timeout = 600;  // seconds
};

}  // namespace hsmsim

#endif
