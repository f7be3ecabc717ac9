// The fault knobs of one node: answer faults per handshake step, record
// faults, liveness and close-after rules. Thread-safe: tests and the control
// interface set them, the node's loop thread takes them as answers go out.
#ifndef HSMSIM_FAULT_SET_H
#define HSMSIM_FAULT_SET_H

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "sim_types.h"
#include "wire.h"

namespace hsmsim {

class FaultSet {
  public:
    void add(const AnswerFault &f);
    void add(const RecordFault &f);
    void add(const CloseAfter &c);
    void set_liveness(const Liveness &l);
    Liveness liveness() const;
    void clear();  // every fault and liveness knob back to normal

    // The first fault for this answer, with one use consumed. AnyRequest
    // faults match every step but a ping; a fault that names a command
    // matches that command's answers only.
    std::optional<AnswerFault> take_answer(Step step, Role role, CommandKey cmd);
    // The fault take_answer would give next, not consumed.
    std::optional<AnswerFault> peek_answer(Step step, Role role, CommandKey cmd) const;
    // The first record fault for record `seq` of a session on `role`.
    std::optional<RecordFault> take_record(Role role, uint64_t seq);
    // True (once) when a connection must close after `received` messages,
    // the last of them arrived at `arrived`. A rule acts only on messages
    // that arrive after it was set: a message that came before but is
    // still being handled (its answer already out) is not the one it meant.
    bool take_close(Role role, int worker_index, size_t received,
                    std::chrono::steady_clock::time_point arrived);
    // Record faults added and not yet used.
    size_t records_left() const;

  private:
    mutable std::mutex mu_;
    std::vector<AnswerFault> answers_;
    std::vector<RecordFault> records_;
    struct TimedClose {
        CloseAfter rule;
        std::chrono::steady_clock::time_point added;
    };
    std::vector<TimedClose> closes_;
    Liveness liveness_;
};

// Applies the data part of an answer fault (length, then patches) to the
// answer's data.
void apply_data_fault(const AnswerFault &f, Bytes *data);

}  // namespace hsmsim

#endif
