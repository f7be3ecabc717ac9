// Small helpers of the public records: names of steps and observation kinds,
// scope matching, the idleness word. Pure functions.
#include "sim_types.h"

namespace hsmsim {

namespace {

// Two constant tables serve the name lookups in both directions: each name function and its
// inverse walk the same rows, so a changed row changes both ways at once. Observation kinds are
// named by a switch and have no way back. The other functions pack two optional idle values into
// one word, compare a rule's scope with a connection's role and fill the default cluster keys. No
// mutable state is kept, so calls may come in any order and from several threads.
struct StepName {
    Step step;
    const char *name;
};
// Names have to stay unique, because step_from_name takes the first match. A Step without a row
// here prints as "?" and cannot be parsed.
constexpr StepName kStepNames[] = {
    {Step::Version, "version"},  {Step::ServerDetails, "f4"},
    {Step::WorkerInit, "f5"},    {Step::Register, "register"},
    {Step::E2eInit, "K"},        {Step::E2eHello, "C"},
    {Step::E2eFinish, "E"},      {Step::Authorize, "authorize"},
    {Step::HsmInfo, "hsm_info"}, {Step::PartitionInfo, "partition_info"},
    {Step::Ping, "ping"},        {Step::AnyRequest, "any"},
};

struct UserTypeName {
    uint32_t type;
    const char *name;
};
constexpr UserTypeName kUserTypes[] = {{kUserCU, "CU"},     {kUserCO, "CO"}, {kUserPCO, "PCO"},
                                       {kUserHMCO, "HMCO"}, {kUserAU, "AU"}, {kUserPRECO, "PRECO"}};

}  // namespace

const char *user_type_name(uint32_t type) {
    for (const UserTypeName &u : kUserTypes)
        if (u.type == type) return u.name;
    return "?";
}

// The comparison is exact, case included. On false *out is left untouched, so the caller has to
// test the result before using it.
bool user_type_from_name(const std::string &name, uint32_t *out) {
    for (const UserTypeName &u : kUserTypes) {
        if (name == u.name) {
            *out = u.type;
            return true;
        }
    }
    return false;
}

ClusterKeys default_cluster_keys() {
    // Equal on every node by default, so a test cluster shares them; a
    // configuration gives another cluster its own.
    static const char kMasking[] = "hsmsim-cluster-masking-key-00001";
    static const char kUserKek[] = "hsmsim-cluster-user-kek-00000001";
    static const char kFirmware[] = "hsmsim-cluster-firmware-key-0001";
    static const char kBackup[] = "hsmsim-cluster-backup-key-000001";
    ClusterKeys k;
    // Each + 32 takes the 32 characters and leaves out the terminating zero. A literal shortened
    // below 32 would be read past its end. attestation_key stays empty.
    k.backup_key.assign(kBackup, kBackup + 32);
    k.firmware_key.assign(kFirmware, kFirmware + 32);
    k.masking_key.assign(kMasking, kMasking + 32);
    k.user_kek.assign(kUserKek, kUserKek + 32);
    return k;
}

uint16_t pack_idleness(std::optional<uint8_t> mgmt, std::optional<uint8_t> crypto) {
    uint16_t w = 0;
    // The valid bit tells a value of 0 (word 0x0001) from no value (0x0000). Only seven bits are
    // kept, so 200 is stored as 72. With mgmt 5 and crypto 3 the halves are 0x000B and 0x0700,
    // together 0x070B.
    if (mgmt) w |= static_cast<uint16_t>(1u | ((*mgmt & 0x7Fu) << 1));
    if (crypto) w |= static_cast<uint16_t>(0x100u | ((*crypto & 0x7Fu) << 9));
    return w;
}

bool scope_matches(Scope scope, Role role) {
    switch (scope) {
        case Scope::Any:
            return true;
        case Scope::Management:
            return role == Role::Management;
        case Scope::Worker:
            return role == Role::Worker;
        case Scope::Utility:
            return role == Role::Utility;
    }
    // Reached only by a value outside the enumeration. Role::Unknown matches Scope::Any alone.
    return false;
}

const char *step_name(Step step) {
    for (const StepName &s : kStepNames)
        if (s.step == step) return s.name;
    return "?";
}

bool step_from_name(const std::string &name, Step *out) {
    for (const StepName &s : kStepNames) {
        if (name == s.name) {
            *out = s.step;
            return true;
        }
    }
    return false;
}

const char *obs_kind_name(ObsKind kind) {
    switch (kind) {
        case ObsKind::Accepted:
            return "accepted";
        case ObsKind::Received:
            return "received";
        case ObsKind::Sent:
            return "sent";
        case ObsKind::Gap:
            return "gap";
        case ObsKind::Replay:
            return "replay";
        case ObsKind::Violation:
            return "violation";
        case ObsKind::TlsError:
            return "tls-error";
        case ObsKind::Audit:
            return "audit";
        case ObsKind::Acted:
            return "acted";
        case ObsKind::Closed:
            return "closed";
        case ObsKind::Notice:
            return "notice";
    }
    return "?";
}

}  // namespace hsmsim
