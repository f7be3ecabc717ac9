// Critical-error reports: the login notice to the servers and the info
// files (read back as JSON), whether or not the requester still waits, and
// the site's alert script, run by a stub that records what it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "critical_report.h"
#include "daemon_conf.h"
#include "op_test_util.h"
#include "server_ctx.h"

namespace awtest {
namespace {

namespace fs = std::filesystem;

// Polls every 5 ms for at most 20 s and returns false on timeout. Existence alone counts as ready,
// so whoever creates the file must move it into place complete; a file written in place could be
// read half finished.
bool wait_for_file(const std::string &path) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Fills only the first two slots. The key record prints a handle in decimal, so 0x1111 is expected
// there as "4369".
void key_handles(const OpContext *, uint64_t out[HA_MAX_KEYS]) {
    out[0] = 0x1111;
    out[1] = 0x2222;
}

class CriticalReport : public testing::Test {
  protected:
    FakeCluster cl_;
    Connection *app_ = cl_.add_app();
    std::string file_;  // the operation's info file
    // A copy, so that replacing get_key_handles leaves the shared scripted handlers as they are.
    // The added row points at this member, which therefore has to live as long as the row is in
    // use.
    HaOpHandlers key_handlers_ = kScriptedHandlers;
    std::vector<HaOpRow> rows_;

    void SetUp() override {
        use_scripted_rows();
        key_handlers_.get_key_handles = key_handles;
        rows_.assign(std::begin(kScriptedRows), std::end(kScriptedRows));
        // Adds a row for request 15 that uses the handlers with key handles. It has to be appended
        // before the table is handed over, because push_back may move the vector's storage and
        // change data().
        rows_.push_back({0, 15, 0, &key_handlers_, 120});
        ha_set_op_rows(rows_.data(), rows_.size());
        std::snprintf(conf.logfiles_location, sizeof conf.logfiles_location, "%s",
                      cl_.dir().c_str());
        // One server in each of four states. Only server 2 is down, so a login notice is expected
        // at servers 0, 1 and 3, including the one whose login failed.
        cl_.add_server(0, SRV_LOGGED_IN);
        cl_.add_server(1, SRV_LOGIN_FAILED);
        cl_.add_server(2, SRV_DOWN);
        cl_.add_server(3, SRV_READY);
    }

    // One operation that ends critical, with these node statuses.
    void run_critical(DaemonMsgHeader h) {
        // The scripted event fills in the results directly and marks the operation critical. The
        // file name is copied out here, while the context is at hand, because the tests need it
        // after the operation is over. The -1 returned here is also what submit is expected to
        // return.
        script().on_event = [this](OpContext *ctx, HaEvent *) {
            ctx->node_status[0] = {0, 0};
            ctx->node_status[1] = {1, 163};
            ctx->node_status[2] = {2, 0x30000085};
            ctx->key_status[0][0] = {0, 0};
            ctx->key_status[0][1] = {1, 0x30000088};
            ctx->critical = 1;
            ctx->final_status = 0x3000008B;
            file_ = ctx->critical_file;
            return -1;
        };
        EXPECT_EQ(submit(&h), -1);
        scan();
    }

    // The caller owns the returned object and releases it with json_object_put. A missing or
    // unparsable file records a failure and yields null without stopping the test, so callers
    // check for null before using it.
    json_object *report() const {
        json_object *root = json_object_from_file(file_.c_str());
        EXPECT_NE(root, nullptr) << file_;
        return root;
    }

    // A missing key gives an empty string, so the comparison fails with a readable message. json-c
    // renders numbers as text too, so "1" matches both a JSON number and a JSON string. The result
    // is a copy and outlives the object.
    static std::string text(json_object *o, const char *key) {
        json_object *v = nullptr;
        return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "";
    }

    // Checks each message not sent to app_, so a stray message to another client connection also
    // lands in the list and breaks the final comparison.
    void expect_login_notices() {
        std::vector<Connection *> notified;
        for (const SentMsg &m : cl_.plain_sent()) {
            if (m.conn == app_) continue;
            notified.push_back(m.conn);
            EXPECT_EQ(m.hdr.msg_type, 18);
            EXPECT_EQ(m.hdr.in_len, 280u);
            // Comparing against a zeroed header with just these two fields set shows that no other
            // header field carries a value.
            DaemonMsgHeader zero{};
            zero.msg_type = 18;
            zero.in_len = 280;
            EXPECT_EQ(std::memcmp(&m.hdr, &zero, sizeof zero), 0);
            ASSERT_EQ(m.body.size(), 280u);
            uint16_t opcode;
            std::memcpy(&opcode, m.body.data(), 2);
            EXPECT_EQ(opcode, 13);
            EXPECT_TRUE(std::all_of(m.body.begin() + 2, m.body.begin() + 24,
                                    [](uint8_t b) { return b == 0; }));
            // The node table fills the rest of the body: 280 - 24 = 256 bytes, or 8 for each of
            // the 32 entries. The bytes are copied out because the body buffer need not be aligned
            // for these types.
            ClusterStatusEntry nodes[32];
            std::memcpy(nodes, m.body.data() + 24, sizeof nodes);
            EXPECT_EQ(nodes[1].node_id, 1);
            EXPECT_EQ(nodes[1].status, 163);
            // run_critical sets three node statuses, so slot 3 must be marked unused with -1, even
            // though a server 3 exists.
            EXPECT_EQ(nodes[3].node_id, -1);
        }
        // Vector equality also fixes the order, highest server first, and rejects a duplicate
        // notice or one to server 2.
        EXPECT_EQ(notified, (std::vector<Connection *>{cl_.mgmt_conn(3), cl_.mgmt_conn(1),
                                                       cl_.mgmt_conn(0)}));
    }

    void expect_login_file() {
        json_object *root = report();
        if (!root) return;
        EXPECT_EQ(text(root, "Command"), "Login");
        // Borrowed from root: releasing root frees it, so it gets no json_object_put of its own.
        json_object *nodes = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(root, "Cluster Status", &nodes));
        ASSERT_EQ(json_object_array_length(nodes), 3u);
        EXPECT_EQ(text(json_object_array_get_idx(nodes, 1), "Node"), "1");
        EXPECT_EQ(text(json_object_array_get_idx(nodes, 1), "Status"), Zym2ResultAsString(163));
        json_object_put(root);
    }
};

TEST_F(CriticalReport, AFailedLoginNotifiesEveryServerThatIsNotDownAndWritesItsRecord) {
    run_critical(app_request(app_, 13));
    ASSERT_EQ(cl_.plain_to(app_).size(), 1u);  // the answer first
    EXPECT_EQ(cl_.plain_sent()[0].conn, app_);
    expect_login_notices();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(file_.rfind(cl_.dir() + "/critical_err_info_", 0), 0u) << file_;
    EXPECT_EQ(file_.substr(file_.size() - 2), "_7");
    expect_login_file();
    const std::string log = cl_.log().text();
    EXPECT_NE(log.find("Critical error info logs are generated in " + file_ + " file"),
              std::string::npos);
    EXPECT_NE(log.find("No Alert script specified"), std::string::npos);
}

TEST_F(CriticalReport, TheDaemonsOwnOperationAndAGoneRequesterAreStillReported) {
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "daemon's own" : "requester gone");
        // Without this, the second round would also count the notices of the first.
        cl_.clear_sent();
        Connection *app = cl_.add_app();
        if (!own) cl_.close_app(app);
        run_critical(own ? daemon_request(13) : app_request(app, 13));
        EXPECT_TRUE(cl_.plain_to(app).empty());
        expect_login_notices();
        expect_login_file();
        // Removed so that the next round cannot pass by reading this round's record.
        std::remove(file_.c_str());
    }
}

TEST_F(CriticalReport, AKeyOperationWritesItsKeyRecord) {
    DaemonMsgHeader h = app_request(app_, 15);
    run_critical(h);
    json_object *root = report();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(text(root, "Command"), "Import Public Key");
    EXPECT_EQ(text(root, "Command Status"), Zym2ResultAsString(0x3000008B));
    json_object *sync = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "Key Sync Info", &sync));
    // Both handles get an entry, although run_critical sets statuses only for the first key.
    ASSERT_EQ(json_object_array_length(sync), 2u);
    json_object *first = json_object_array_get_idx(sync, 0);
    EXPECT_EQ(text(first, "Key Handle"), "4369");
    json_object *nodes = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(first, "Cluster Status", &nodes));
    ASSERT_EQ(json_object_array_length(nodes), 2u);
    EXPECT_EQ(text(json_object_array_get_idx(nodes, 1), "Status"), Zym2ResultAsString(0x30000088));
    json_object_put(root);
    // No notice goes to the servers for a key operation.
    EXPECT_EQ(cl_.plain_sent().size(), 1u);
    EXPECT_NE(cl_.log().text().find("No Alert script specified"), std::string::npos);
}

TEST_F(CriticalReport, OtherOperationsAreNotReported) {
    run_critical(app_request(app_, 21));
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(cl_.plain_sent().size(), 1u);
    EXPECT_NE(cl_.log().text().find("Not handled"), std::string::npos);
}

// The alert script: a stub that records its argument, its pid and its open
// descriptors, then keeps running as `sleep`.
class AlertScript : public CriticalReport {
  protected:
    std::string marker_;
    std::vector<pid_t> started_;

    void SetUp() override {
        CriticalReport::SetUp();
        marker_ = cl_.dir() + "/marker";
        std::string stub = cl_.dir() + "/alert.sh";
        // The stub writes to a temporary name and renames it last, so the marker appears only when
        // complete. Its lines are the argument, the pid, then the open descriptors. `exec` keeps
        // the shell's pid, so the recorded pid is that of the running sleep.
        std::ofstream(stub) << "printf '%s\\n' \"$1\" > '" << marker_ << ".tmp'\n"
                            << "echo $$ >> '" << marker_ << ".tmp'\n"
                            << "ls /proc/$$/fd >> '" << marker_ << ".tmp'\n"
                            << "mv '" << marker_ << ".tmp' '" << marker_ << "'\n"
                            << "exec sleep 5\n";
        std::snprintf(conf.CriticalAlertScript, sizeof conf.CriticalAlertScript, "%s",
                      stub.c_str());
    }
    void TearDown() override {
        // Ends the stubs that would otherwise sleep on after the test.
        for (pid_t p : started_) kill(p, SIGKILL);
    }
    // The marker's lines, once the stub wrote it.
    std::vector<std::string> marker() {
        EXPECT_TRUE(wait_for_file(marker_));
        std::vector<std::string> l = lines_of(marker_);
        // Remembered for TearDown, and for tests that look at the latest pid through
        // started_.back().
        if (l.size() >= 2) started_.push_back(static_cast<pid_t>(std::stol(l[1])));
        // Removing the marker makes the next call wait for a new run, and lets a test show that
        // nothing ran since.
        fs::remove(marker_);
        return l;
    }
};

TEST_F(AlertScript, RunsInTheBackgroundWithThePathAsOneLiteralArgument) {
    // A log directory whose name would end a quoted shell word.
    const std::string dir = cl_.dir() + "/it's here";
    fs::create_directory(dir);
    std::snprintf(conf.logfiles_location, sizeof conf.logfiles_location, "%s", dir.c_str());
    // Without close-on-exec this descriptor would survive into the script unless the daemon closes
    // it, which is what the last loop checks.
    const int inherited = open(cl_.dir().c_str(), O_RDONLY);  // no close-on-exec
    ASSERT_GE(inherited, 3);

    run_critical(app_request(app_, 13));
    close(inherited);
    std::vector<std::string> got = marker();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], file_);
    EXPECT_EQ(file_.rfind(dir + "/critical_err_info_", 0), 0u);
    const pid_t pid = started_.back();
    // Still running its 5 s: the report returned without waiting for it ...
    EXPECT_EQ(kill(pid, 0), 0);
    // ... no child of the daemon is left, running or as a zombie ...
    int status;
    // With -1 and WNOHANG, a running child would give 0 and a zombie its pid. Only having no
    // children at all gives -1 with ECHILD.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // ... and the script saw only its standard descriptors (and what the
    // shell itself opened, never the daemon's).
    for (size_t i = 2; i < got.size(); ++i) EXPECT_NE(got[i], std::to_string(inherited));
}

TEST_F(AlertScript, ScriptAndFileLongerThanTheAlertCommandAllowsRunNothing) {
    std::string script = conf.CriticalAlertScript;
    // "sh " + script + " '" + file + "' &" must stay below 1019 characters.
    const size_t room = 1018 - 8 - script.size();
    // The fixed parts take 3 + 2 + 3 = 8 characters. With a 30-character script path, room is 980
    // and the command is 3 + 30 + 2 + 980 + 3 = 1018, the longest that still runs. The name is
    // only passed as an argument, so no such file is needed.
    std::string fits(room, 'f');
    EXPECT_EQ(run_critical_script(fits.c_str()), 0);
    EXPECT_EQ(marker().at(0), fits);
    // One character more makes the command 1019 long, the number expected in the log.
    std::string too_long(room + 1, 'f');
    EXPECT_EQ(run_critical_script(too_long.c_str()), -1);
    EXPECT_NE(cl_.log().text().find("Failed to create critical script command ret:1019"),
              std::string::npos);

    std::snprintf(conf.CriticalAlertScript, sizeof conf.CriticalAlertScript, "%s/none.sh",
                  cl_.dir().c_str());
    EXPECT_EQ(run_critical_script("x"), -1);
    EXPECT_NE(
        cl_.log().text().find("Failed to access critical alert script " + cl_.dir() + "/none.sh"),
        std::string::npos);
    // The earlier marker() call removed the file, so a marker here would mean that one of the two
    // refused calls had started the stub.
    EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace awtest
