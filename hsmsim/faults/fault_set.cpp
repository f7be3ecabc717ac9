// Fault store of a node: vectors under one mutex, matched in the order the
// faults were added.
#include "fault_set.h"

#include <algorithm>

#include "byte_order.h"

namespace hsmsim {

// Rules wait in lists in the order they were added, and the first that fits wins, so an earlier
// broad rule hides a later narrow one. The take calls copy the fault out and use it up under one
// lock, so two takers cannot share a single-use fault and the caller works on its own copy. The
// peek applies the same test but changes nothing, so it foretells the next take only while no
// other call alters the lists. Applying a fault's data part is a separate step that touches no
// shared state and needs no lock.
void FaultSet::add(const AnswerFault &f) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(f);
}

void FaultSet::add(const RecordFault &f) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(f);
}

void FaultSet::add(const CloseAfter &c) {
    std::lock_guard<std::mutex> lock(mu_);
    // Stamped with the steady clock, the one arrival times use, since take_close compares the two.
    closes_.push_back(TimedClose{c, std::chrono::steady_clock::now()});
}

void FaultSet::set_liveness(const Liveness &l) {
    std::lock_guard<std::mutex> lock(mu_);
    liveness_ = l;
}

Liveness FaultSet::liveness() const {
    std::lock_guard<std::mutex> lock(mu_);
    return liveness_;
}

void FaultSet::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.clear();
    records_.clear();
    closes_.clear();
    liveness_ = Liveness{};
}

namespace {

bool answer_matches(const AnswerFault &f, Step step, Role role, CommandKey cmd) {
    // A named command replaces the step test, so the fault's own step field is ignored. A ping is
    // matched only by a fault set for the ping step itself.
    bool step_ok = f.command ? f.command->msg_type == cmd.msg_type &&
                                   f.command->opcode == cmd.opcode && step != Step::Ping
                             : f.step == step || (f.step == Step::AnyRequest && step != Step::Ping);
    return step_ok && scope_matches(f.scope, role) && f.times != 0;
}

}  // namespace

std::optional<AnswerFault> FaultSet::take_answer(Step step, Role role, CommandKey cmd) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (!answer_matches(*it, step, role, cmd)) continue;
        AnswerFault f = *it;
        // A negative count is unlimited and stays as it is. With times 2, the first take leaves 1
        // and the second reaches 0 and removes the fault.
        if (it->times > 0 && --it->times == 0) answers_.erase(it);
        return f;
    }
    return std::nullopt;
}

std::optional<AnswerFault> FaultSet::peek_answer(Step step, Role role, CommandKey cmd) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const AnswerFault &f : answers_)
        if (answer_matches(f, step, role, cmd)) return f;
    return std::nullopt;
}

std::optional<RecordFault> FaultSet::take_record(Role role, uint64_t seq) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        // A seq of 0 in the fault fits whichever record comes next.
        if (!scope_matches(it->scope, role) || (it->seq != 0 && it->seq != seq)) continue;
        RecordFault f = *it;
        records_.erase(it);
        return f;
    }
    return std::nullopt;
}

size_t FaultSet::records_left() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
}

bool FaultSet::take_close(Role role, int worker_index, size_t received,
                          std::chrono::steady_clock::time_point arrived) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = closes_.begin(); it != closes_.end(); ++it) {
        const CloseAfter &c = it->rule;
        // Reaching the count is enough: a rule for 3 messages fires at 3 and also at 5, if it was
        // added too late to see the third.
        if (arrived < it->added || !scope_matches(c.scope, role) || received < c.messages) continue;
        // A negative index in the rule stands for any worker.
        if (c.worker_index >= 0 && c.worker_index != worker_index) continue;
        closes_.erase(it);
        return true;
    }
    return false;
}

void apply_data_fault(const AnswerFault &f, Bytes *data) {
    if (f.masked_len) {
        // The masked part follows 20 bytes, and its length sits big-endian at offset 16. A
        // masked_len of 100 gives 120 bytes in total.
        data->resize(20 + size_t{*f.masked_len}, 0);
        put_be32(data->data() + 16, *f.masked_len);
    }
    // Runs after the masked length, so it sets the final size yet leaves the length field alone,
    // and the two can disagree on purpose.
    if (f.body_len) data->resize(*f.body_len, 0);
    for (const auto &[off, bytes] : f.patches) {
        // Patches come last so that no resize cuts them off. Four bytes at offset 10 of a 12-byte
        // answer grow it to 14.
        if (off + bytes.size() > data->size()) data->resize(off + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), data->begin() + static_cast<long>(off));
    }
}

}  // namespace hsmsim
