// The soak driver of soak_driver.h.
#include "soak_driver.h"

#include <dirent.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "road_rig.h"
#include "sdk_aes_key.h"
#include "zym2_crypto.h"
#include "zym2_info.h"
#include "zym2_keygen.h"
#include "zym2_keys.h"

namespace soak {

namespace {

constexpr uint32_t kMechAes = 4224;
constexpr uint16_t kDataLen = 64;

using Clock = std::chrono::steady_clock;

using aw::Tmpl;

// A token AES-256 key that encrypts and decrypts, with its label.
Tmpl token_aes(const std::string &label) {
    Tmpl t;
    t.num(0x0, 4).num(0x100, 31).num(0x1, 1).raw(0x3, label);
    t.flag(0x104, true).flag(0x105, true).flag(0x2, true).num(0x161, 32);
    return t;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// The node that made a key: the simulated nodes put their node id in
// bits 27-31 of the handles they give.
uint32_t creator_node(uint64_t handle) {
    return static_cast<uint32_t>(handle >> 27) & 0x1F;
}

LatencySummary summarize(std::vector<uint32_t> v) {
    LatencySummary s;
    s.count = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median_us = v[v.size() / 2];
    s.p99_us = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

}  // namespace

const char *op_name(Op op) {
    static const char *const names[kOps] = {"info",    "generate", "encrypt",
                                            "decrypt", "find",     "delete"};
    return names[static_cast<size_t>(op)];
}

ProcessUsage process_usage(pid_t pid) {
    ProcessUsage u;
    if (pid <= 0) return u;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR *d = opendir((base + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++u.fds;
        closedir(d);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::strtoul(line.c_str() + 6, nullptr, 10);
    return u;
}

SoakDriver::SoakDriver() : rig_(std::make_unique<roadtest::RoadRig>()) {}

SoakDriver::~SoakDriver() {
    stop();
}

std::string SoakDriver::start(const SoakOptions &o) {
    opts_ = o;
    nodes_ = o.nodes;
    roadtest::RoadOptions r;
    r.nodes = o.nodes;
    r.daemon = [&](aw::DaemonConfOptions &d) {
        d.workers = o.workers;
        d.reconnect_interval = o.reconnect_interval;
        d.client_extra = o.daemon_extra;
    };
    // A sanitizer's quarantine would hide whether the daemon's memory comes
    // back after a fault: keep it small in the daemon (it reads the
    // variable when it starts).
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("quarantine_size_mb") == std::string::npos)
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
               1);
    std::string tap_err;
    r.app_port = [&](uint16_t daemon_port) -> uint16_t {
        return tap_.start(daemon_port, &tap_err) ? tap_.port() : 0;
    };
    std::string err = rig_->start(r);
    if (!err.empty()) return err + (tap_err.empty() ? "" : " (" + tap_err + ")");
    for (int i = 0; i < o.threads; ++i) {
        uint32_t s = rig_->open_session();
        if (!s) return "open session for thread " + std::to_string(i);
        sessions_.push_back(s);
    }
    return "";
}

int SoakDriver::stop() {
    stop_load();
    int status = rig_->stop();
    tap_.stop();
    sessions_.clear();
    return status;
}

void SoakDriver::start_load() {
    if (running_.exchange(true)) return;
    ++loads_;
    for (size_t i = 0; i < sessions_.size(); ++i)
        threads_.emplace_back([this, i] { worker(static_cast<int>(i), sessions_[i]); });
}

void SoakDriver::stop_load() {
    running_ = false;
    for (std::thread &t : threads_) t.join();
    threads_.clear();
}

bool SoakDriver::wait_rounds(uint64_t n, std::chrono::milliseconds limit) {
    const uint64_t goal = rounds_.load() + n * sessions_.size();
    const auto end = Clock::now() + limit;
    while (rounds_.load() < goal) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void SoakDriver::fault_begin(uint32_t unusable) {
    unusable_ = unusable;
    fault_seq_.fetch_add(1);
    fault_.store(1);
}

void SoakDriver::fault_end() {
    fault_.store(0);
    unusable_ = 0;
    fault_seq_.fetch_add(1);
}

hsmsim::Node &SoakDriver::node(size_t index) {
    return rig_->sim().node(index);
}
hsmsim::Simulator &SoakDriver::sim() {
    return rig_->sim();
}
pid_t SoakDriver::daemon_pid() const {
    return rig_->daemon_pid();
}
std::string SoakDriver::daemon_log() const {
    return rig_->daemon_log();
}

uint32_t SoakDriver::usable_mask() const {
    return ((nodes_ >= 32 ? 0u : (1u << nodes_)) - 1) & ~unusable_.load();
}

void SoakDriver::record(Op op, uint32_t status, bool fault_at_send, uint64_t us) {
    const bool fault = fault_at_send || fault_active();
    std::lock_guard<std::mutex> g(mu_);
    ++(fault ? fault_counts_ : ok_counts_)[{op, status}];
    (fault ? fault_latency_ : ok_latency_)
        .push_back(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)));
}

void SoakDriver::worker(int index, uint32_t session) {
    const unsigned load = loads_;
    uint64_t round = 0;
    // A key made while a node was out is missing there: the calls on it
    // count as made under the fault even after the fault cleared.
    bool partial_key = false;
    auto call = [&](Op op, const std::function<uint32_t()> &fn) {
        const bool fault = fault_active() || partial_key;
        const auto t0 = Clock::now();
        const uint32_t st = fn();
        record(
            op, st, fault,
            static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
        return st;
    };
    auto wrong = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(mu_);
        if (wrong_.size() < 50) wrong_.push_back(what);
    };
    while (running_.load()) {
        ++round;
        char tag[48];
        // Unique over the driver's life: a key whose delete failed under a
        // fault outlives its load, and a later load's rounds count anew.
        std::snprintf(tag, sizeof tag, "soak-l%02u-t%02d-r%08" PRIu64, load, index, round);
        const std::string label = tag;

        partial_key = false;
        HsmInfo info;
        call(Op::Info, [&] { return Zym2GetHSMInfo2(session, &info); });

        const uint32_t seq_before = fault_seq_.load(), usable_before = usable_mask();
        uint64_t key = 0;
        Tmpl t = token_aes(label);
        uint32_t st = call(Op::Generate, [&] {
            return Zym2GenerateKeyWithTemplateCommon(session, kMechAes, t.bytes.data(),
                                                     static_cast<uint32_t>(t.bytes.size()), t.count,
                                                     &key, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                                     0, nullptr, nullptr, nullptr, nullptr, 0);
        });
        {
            std::lock_guard<std::mutex> g(mu_);
            made_.push_back({label, st, key});
        }
        const bool steady = seq_before == fault_seq_.load();
        const uint32_t usable = steady ? usable_before & usable_mask() : 0;
        const uint32_t all = usable_mask() | unusable_.load();
        const bool everywhere = usable == all;
        partial_key = !everywhere;
        if (st != 0 || key == 0) {
            rounds_.fetch_add(1);
            continue;
        }

        // The plaintext carries the round's tag: an answer meant for
        // another request cannot decrypt to it.
        std::vector<uint8_t> plain(kDataLen, 0), cipher(kDataLen), back(kDataLen);
        std::memcpy(plain.data(), tag, std::min<size_t>(std::strlen(tag), kDataLen));
        const std::vector<uint8_t> iv(16, static_cast<uint8_t>(round));
        st = call(Op::Encrypt, [&] {
            return Zym2EncryptAesCBC(session, 0, kDataLen, plain.data(), cipher.data(), iv.data(),
                                     key, nullptr);
        });
        if (st == 0) {
            st = call(Op::Decrypt, [&] {
                return Zym2DecryptAesCBC(session, 0, kDataLen, cipher.data(), back.data(),
                                         iv.data(), key, nullptr);
            });
            if (st == 0 && back != plain) wrong(label + ": decryption gave other bytes");
            if (cipher == plain) wrong(label + ": encryption gave the plaintext");
        }

        uint64_t found[4] = {};
        uint32_t count = 4;
        st = call(Op::Find, [&] {
            return Zym2FindKey(session, 0, ZYM2_ANY, ZYM2_ANY, 255, nullptr, 0, nullptr, 0, nullptr,
                               0, label.c_str(), static_cast<uint32_t>(label.size()), nullptr, 0, 0,
                               found, &count);
        });
        // A node that was out when the key was made does not hold it, and
        // a find that reaches it finds nothing: only a key on every node
        // must always be found.
        if (st == 0 && (count > 1 || (count == 1 && found[0] != key) || (count == 0 && everywhere)))
            wrong(label + ": find by label gave " + std::to_string(count) + " handles, first " +
                  std::to_string(found[0]) + ", not " + std::to_string(key));

        if (opts_.keep_every > 0 && round % static_cast<uint64_t>(opts_.keep_every) == 0) {
            std::lock_guard<std::mutex> g(mu_);
            kept_.push_back({key, usable, label});
        } else {
            call(Op::Delete, [&] { return Zym2DeleteKey(session, key); });
        }
        rounds_.fetch_add(1);
        if (opts_.pause.count()) std::this_thread::sleep_for(opts_.pause);
    }
}

std::string SoakDriver::exactly_once() const {
    const TapCounts c = tap_.counts();
    std::ostringstream out;
    if (c.duplicated) out << c.duplicated << " answers with no request outstanding; ";
    if (c.mismatched) out << c.mismatched << " answers of another class or opcode; ";
    if (c.reused) out << c.reused << " tags sent again while outstanding; ";
    if (c.outstanding)
        out << c.outstanding << " requests unanswered:\n"
            << tap_.overdue(std::chrono::milliseconds(0));
    if (c.closed_waiting)
        out << c.closed_waiting << " requests unanswered when their connection closed; ";
    std::string s = out.str();
    if (!s.empty()) s += "\n" + tap_.notes();
    return s;
}

std::string SoakDriver::unexpected(const std::set<uint32_t> &allowed) const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto &[k, n] : ok_counts_)
        if (k.second != 0)
            out += std::string(op_name(k.first)) + " " + hex(k.second) + " x" + std::to_string(n) +
                   " with no fault in force; ";
    for (const auto &[k, n] : fault_counts_)
        if (k.second != 0 && !allowed.count(k.second))
            out += std::string(op_name(k.first)) + " " + hex(k.second) + " x" + std::to_string(n) +
                   " under the fault; ";
    return out;
}

std::string SoakDriver::wrong_answers() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const std::string &w : wrong_) out += w + "\n";
    return out;
}

std::string SoakDriver::replicas() {
    std::vector<Kept> kept;
    {
        std::lock_guard<std::mutex> g(mu_);
        kept.swap(kept_);
    }
    std::vector<std::map<uint64_t, hsmsim::ObjectListing>> stores(nodes_);
    for (size_t n = 0; n < nodes_; ++n)
        for (hsmsim::ObjectListing &o : node(n).objects()) stores[n][o.handle] = std::move(o);
    std::string out;
    size_t reported = 0;
    for (const Kept &k : kept) {
        const std::vector<uint8_t> *value = nullptr;
        std::string what;
        // A key made by a node that was taken out during its generation
        // may stay on that node alone, before its copies were asked for:
        // with one node as the minimum that is a success.
        bool creator_out = false;
        for (size_t n = 0; n < nodes_; ++n)
            if (node(n).node_id() == creator_node(k.handle)) creator_out = !(k.usable & (1u << n));
        for (size_t n = 0; n < nodes_; ++n) {
            auto it = stores[n].find(k.handle);
            const bool there = it != stores[n].end() && !it->second.tombstoned;
            if (!there) {
                if ((k.usable & (1u << n)) && !creator_out)
                    what += " missing on node " + std::to_string(n) + ";";
                continue;
            }
            if (!value)
                value = &it->second.value;
            else if (*value != it->second.value)
                what += " another value on node " + std::to_string(n) + ";";
        }
        if (!what.empty() && reported++ < 20)
            out += k.label + " (handle " + std::to_string(k.handle) + "):" + what + "\n";
    }
    if (reported > 20) out += std::to_string(reported) + " keys in all\n";
    // The kept keys go, so that a long run does not fill the nodes.
    if (!sessions_.empty())
        for (const Kept &k : kept) Zym2DeleteKey(sessions_[0], k.handle);
    return out;
}

std::string SoakDriver::copies_match_answers() {
    constexpr uint32_t kEveryCopyRemoved = 0x3000008A;
    // Per label, the nodes' live copies (node, handle); the label is the
    // round's tag, found in the copy's attribute list.
    const std::string prefix = "soak-l";
    const size_t label_len = std::strlen("soak-l00-t00-r00000000");
    std::map<std::string, std::vector<std::pair<size_t, uint64_t>>> live;
    for (size_t n = 0; n < nodes_; ++n)
        for (const hsmsim::ObjectListing &o : node(n).objects()) {
            if (o.tombstoned) continue;
            const std::string attrs(o.attributes.begin(), o.attributes.end());
            const size_t at = attrs.find(prefix);
            if (at == std::string::npos || at + label_len > attrs.size()) continue;
            live[attrs.substr(at, label_len)].push_back({n, o.handle});
        }
    std::vector<Made> made;
    {
        std::lock_guard<std::mutex> g(mu_);
        made = made_;
    }
    std::string out;
    size_t reported = 0;
    for (const Made &m : made) {
        auto it = live.find(m.label);
        if (it == live.end()) continue;
        std::string what;
        for (const auto &[n, handle] : it->second) {
            if (m.status == kEveryCopyRemoved)
                what += " a copy left on node " + std::to_string(n) + ";";
            else if (handle != it->second.front().second || (m.status == 0 && handle != m.handle))
                what +=
                    " node " + std::to_string(n) + " holds it as " + std::to_string(handle) + ";";
        }
        if (!what.empty() && reported++ < 20)
            out += m.label + " (answer " + hex(m.status) + ", handle " + std::to_string(m.handle) +
                   "):" + what + "\n";
    }
    if (reported > 20) out += std::to_string(reported) + " keys in all\n";
    return out;
}

size_t SoakDriver::purge_tombstones() {
    // A number deleted on any node goes from every node: a node that was
    // out when the key was deleted still holds its copy, and would serve
    // it under the number once the creating node gives the number again.
    std::map<std::string, std::set<uint32_t>> gone;
    for (size_t n = 0; n < nodes_; ++n)
        node(n).edit_state([&](hsmsim::HsmState &st) {
            for (hsmsim::Partition *p : st.all_partitions())
                for (const auto &[number, obj] : p->objects)
                    if (obj.tombstoned) gone[p->name].insert(number);
        });
    size_t purged = 0;
    for (size_t n = 0; n < nodes_; ++n)
        node(n).edit_state([&](hsmsim::HsmState &st) {
            for (hsmsim::Partition *p : st.all_partitions()) {
                auto it = gone.find(p->name);
                if (it == gone.end()) continue;
                for (uint32_t number : it->second)
                    if (p->objects.count(number)) {
                        st.delete_object(p->name, number);
                        ++purged;
                    }
            }
        });
    return purged;
}

bool SoakDriver::wait_connections_drop(size_t index, std::chrono::milliseconds limit) {
    const size_t full = static_cast<size_t>(opts_.workers) + 1;
    const auto end = Clock::now() + limit;
    while (node(index).connection_count() >= full) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

uint64_t SoakDriver::node_answers(size_t index) const {
    uint64_t n = 0;
    const uint32_t id = rig_->sim().node(index).node_id();
    // Crypto and key imports count: both reach a node only once the daemon
    // has it ready again (its handshake and login answers come before). The
    // load balancer shares crypto requests by priority, and a node just back
    // may rank below the others for longer than the limit while their
    // priorities keep changing (each change starts the weighted turn again
    // at full weight), yet it takes the imports of every token key made.
    for (const auto &entry : rig_->sim().log().counts(id)) {
        const uint8_t cls = entry.first.first;
        const uint16_t op = entry.first.second;
        if (cls == 'W' || (cls == 'V' && (op == 130 || op == 241))) n += entry.second.answers;
    }
    return n;
}

std::string SoakDriver::all_serving(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // Every connection of the daemon to every node is up again: the
    // management connection and one per worker.
    const size_t full = static_cast<size_t>(opts_.workers) + 1;
    for (;;) {
        std::string short_of;
        for (size_t n = 0; n < nodes_; ++n)
            if (node(n).connection_count() < full) short_of += " " + std::to_string(n);
        if (short_of.empty()) break;
        if (Clock::now() > end) return "nodes not connected again:" + short_of;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<uint64_t> before(nodes_);
    for (size_t n = 0; n < nodes_; ++n) before[n] = node_answers(n);
    for (;;) {
        std::string idle;
        for (size_t n = 0; n < nodes_; ++n)
            if (node_answers(n) <= before[n]) idle += " " + std::to_string(n);
        if (idle.empty()) return "";
        if (Clock::now() > end) return "nodes not serving:" + idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string SoakDriver::usage_within(const ProcessUsage &base, size_t fd_margin,
                                     size_t rss_margin_kb) const {
    const ProcessUsage now = daemon_usage();
    std::string out;
    if (now.fds > base.fds + fd_margin)
        out += "descriptors " + std::to_string(base.fds) + " -> " + std::to_string(now.fds) + "; ";
    if (now.rss_kb > base.rss_kb + rss_margin_kb)
        out += "resident kB " + std::to_string(base.rss_kb) + " -> " + std::to_string(now.rss_kb) +
               "; ";
    return out;
}

std::map<std::pair<Op, uint32_t>, uint64_t> SoakDriver::status_counts(bool fault) const {
    std::lock_guard<std::mutex> g(mu_);
    return fault ? fault_counts_ : ok_counts_;
}

LatencySummary SoakDriver::latency(bool fault) const {
    std::vector<uint32_t> v;
    {
        std::lock_guard<std::mutex> g(mu_);
        v = fault ? fault_latency_ : ok_latency_;
    }
    return summarize(std::move(v));
}

uint64_t SoakDriver::calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return ok_latency_.size() + fault_latency_.size();
}

std::string SoakDriver::summary() const {
    std::ostringstream out;
    for (bool fault : {false, true}) {
        out << (fault ? "under a fault:" : "no fault:");
        for (const auto &[k, n] : status_counts(fault))
            out << " " << op_name(k.first) << "/" << hex(k.second) << "=" << n;
        const LatencySummary l = latency(fault);
        out << " (median " << l.median_us << " us, p99 " << l.p99_us << " us)\n";
    }
    return out.str();
}

}  // namespace soak
