// Fault knobs read from JSON, shared by the configuration file and the
// control interface: answer faults, record faults, liveness, close-after
// rules and cluster entries. Pure functions.
#ifndef HSMSIM_FAULT_JSON_H
#define HSMSIM_FAULT_JSON_H

#include <json-c/json.h>

#include <string>
#include <vector>

#include "sim_types.h"

namespace hsmsim {

bool parse_scope(const std::string &name, Scope *out);
bool read_answer_fault(json_object *o, AnswerFault *out, std::string *err);
bool read_record_fault(json_object *o, RecordFault *out, std::string *err);
bool read_liveness(json_object *o, Liveness *out, std::string *err);
bool read_close_after(json_object *o, CloseAfter *out, std::string *err);
bool read_cluster_entries(json_object *array, std::vector<ClusterEntry> *out, std::string *err);

}  // namespace hsmsim

#endif
