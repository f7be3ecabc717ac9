// start_daemon in-process, with a runner that stands in for the connection
// layer and records what it is handed: the listener descriptions, the run
// plan, the signal actions in force while it runs, TLS context failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <string>

#include "conf_test_util.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "daemon_start.h"
#include "daemon_test_util.h"
#include "testpki.h"

namespace {

using awtest::set;

// Calls start_daemon inside the test process with the connection layer replaced. The fixture puts
// recording_runner and count_exit_request into daemon_subsystems, start loads an edited
// configuration into the global conf, and start_daemon hands its plan to the runner, which stores
// it in g_run. What exists only while the daemon runs, such as TLS contexts and signal actions, is
// checked from the during hook. The configuration, hooks, signal bits and signal actions are
// shared by the whole process, so they are reset around each test, and loops over rows release
// conf themselves.
struct RunRecord {
    int runs = 0;
    int rc = 0;  // what the runner returns
    // A copy of the structure only: pointers in it, such as primary, still lead to the daemon's
    // own data and are followed from during.
    DaemonRunPlan plan{};
    SSL_CTX *server_ctx = nullptr;
    int exit_requests = 0;
    // Runs inside the runner; when left empty it is skipped.
    std::function<void()> during;
};
// Global because the hooks are plain functions that get no pointer to the fixture.
RunRecord g_run;

// Returns at once instead of serving connections, so start_daemon goes straight on to its stop
// path with the chosen result.
int recording_runner(const DaemonRunPlan *plan) {
    ++g_run.runs;
    g_run.plan = *plan;
    g_run.server_ctx = conf.server_ssl_ctx;
    // Called after the plan is stored, so that the hook can read it through g_run.
    if (g_run.during) g_run.during();
    return g_run.rc;
}

// Stands in for the real exit request and is reached from the signal handler, so it does no more
// than count.
void count_exit_request() {
    ++g_run.exit_requests;
}

class DaemonStart : public testing::Test {
  protected:
    void SetUp() override {
        // Saved before the hooks are replaced, so that TearDown can put the originals back.
        saved_ = daemon_subsystems;
        daemon_subsystems.run = recording_runner;
        daemon_subsystems.request_exit = count_exit_request;
        g_run = RunRecord{};
        // SignalActionsWhileRunning compares the whole value, so a bit left by an earlier test
        // would make it fail.
        gSignal = 0;
    }
    void TearDown() override {
        daemon_subsystems = saved_;
        del_daemon_conf(&conf);
        // start_daemon changes these actions for the whole test process; later tests must not
        // inherit them.
        for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) signal(sig, SIG_DFL);
        gSignal = 0;
    }
    // Reads the sample with `edits` into conf, then runs start_daemon.
    int start(std::vector<awtest::ConfEdit> edits) {
        // Inserted in front, so a caller's own edit of the same key comes later and wins, as
        // server_ssl "yes" does in the TLS test.
        edits.insert(edits.begin(), set("ssl", "server_ssl", "\"no\""));
        // The tests look for DBG lines, which need this level.
        edits.insert(edits.begin(), set("client", "log_level", "\"DEBUG\""));
        std::string path = dir_ / "daemon.conf";
        EXPECT_TRUE(awtest::write_edited_conf(path, edits));
        EXPECT_EQ(get_daemon_conf(path.c_str()), 0);
        return start_daemon();
    }

    DaemonSubsystems saved_;
    awtest::TempDir dir_;
    // Declared after dir_ because it is built from that path, and so also destroyed before the
    // directory is.
    awtest::LogFile log_{dir_.path()};
};

// Follows values from the configuration into the plan: port 1500 arrives in network byte order,
// "yes" becomes 1 and the weight 30 stays 30. The reconnect values and the idleness weight are not
// edited here.
TEST_F(DaemonStart, TcpListenerAndPlan) {
    ASSERT_EQ(
        start({set("client", "socket_type", "\"TCPSOCKET\""), set("client", "tcp_port", "1500"),
               set("client", "workers", "7"), set("loadbalance", "prefer_same_zone", "\"yes\""),
               set("loadbalance", "success_rate_weight", "30")}),
        0);
    ASSERT_EQ(g_run.runs, 1);
    const DaemonRunPlan &p = g_run.plan;
    ASSERT_EQ(p.nlisteners, 1);
    const DaemonListener &l = p.listeners[0];
    EXPECT_STREQ(l.name, "listenmain");
    EXPECT_EQ(l.conn_type, CONN_TYPE_APP_LISTENER);
    EXPECT_EQ(l.family, AF_INET);
    EXPECT_EQ(l.ssl_ctx, nullptr);
    sockaddr_in in;
    // Copied into a typed structure rather than cast, which avoids relying on the alignment of the
    // stored bytes.
    std::memcpy(&in, l.addr, sizeof in);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(ntohl(in.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(in.sin_port), 1500);
    EXPECT_EQ(p.workers, 7);
    EXPECT_EQ(p.reconnect_attempts, -1);
    EXPECT_EQ(p.reconnect_interval, 5);
    EXPECT_EQ(p.prefer_same_zone, 1);
    EXPECT_EQ(p.success_rate_weight, 30);
    EXPECT_EQ(p.relative_idleness_weight, 50);
    EXPECT_NE(log_.text().find("DBG: start_daemon: Daemon Exited\n"), std::string::npos);
}

TEST_F(DaemonStart, PrimaryServerIsTheConfiguredEntry) {
    // Checked during the run because primary points into conf, and the comparison of addresses
    // shows that it is the entry itself and not a copy. The configured "0::1" is expected in its
    // short form "::1".
    g_run.during = [] {
        ASSERT_NE(g_run.plan.primary, nullptr);
        EXPECT_EQ(g_run.plan.primary, &conf.zones[0].servers[0]);
        EXPECT_STREQ(g_run.plan.primary->hostname, "::1");
        EXPECT_EQ(g_run.plan.primary->nodeid, -1);
    };
    ASSERT_EQ(start({set("server", "hostname", "\"0::1\"")}), 0);
    // Proves that the hook ran; without a run its checks would be skipped silently.
    EXPECT_EQ(g_run.runs, 1);
}

// An abstract socket name starts with a zero byte and has no file behind it. The name is the fixed
// path followed by the daemon_id, here 3.
TEST_F(DaemonStart, AbstractUnixListenerName) {
    ASSERT_EQ(
        start({set("client", "socket_type", "\"UNIXSOCKET\""), set("client", "daemon_id", "3")}),
        0);
    const DaemonListener &l = g_run.plan.listeners[0];
    EXPECT_EQ(l.family, AF_UNIX);
    sockaddr_un un;
    std::memcpy(&un, l.addr, sizeof un);
    EXPECT_EQ(un.sun_family, AF_UNIX);
    char expected[108] = {0};
    // Starts at byte 1 to keep the leading zero. The path has 26 characters and the id adds one,
    // which gives 27.
    std::memcpy(expected + 1, "/etc/kestrix/daemon_socket3", 27);
    // Compares all 108 bytes, so the space after the name must be zero as well; in an abstract
    // name trailing bytes can count.
    EXPECT_EQ(std::memcmp(un.sun_path, expected, sizeof expected), 0);
    EXPECT_NE(
        log_.text().find("DBG: init_daemon: listen socket path = /etc/kestrix/daemon_socket3\n"),
        std::string::npos);
}

// The smart-card listener comes second in the plan, after the application listener, and binds to
// the any-address of the configured family rather than to loopback.
TEST_F(DaemonStart, DualFactorListener) {
    struct Row {
        const char *family;
        uint16_t af;
    } rows[] = {{"\"ipv6\"", AF_INET6}, {"\"ipv4\"", AF_INET}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.family);
        g_run = RunRecord{};
        ASSERT_EQ(
            start({set("dualfactor", "enable", "\"yes\""),
                   set("dualfactor", "dualfactor_ssl", "\"no\""), set("dualfactor", "port", "2300"),
                   set("dualfactor", "address_family", r.family)}),
            0);
        ASSERT_EQ(g_run.plan.nlisteners, 2);
        const DaemonListener &l = g_run.plan.listeners[1];
        EXPECT_STREQ(l.name, "listendf");
        EXPECT_EQ(l.conn_type, CONN_TYPE_DF_LISTENER);
        EXPECT_EQ(l.family, r.af);
        EXPECT_EQ(l.ssl_ctx, nullptr);  // plain TCP when dualfactor_ssl is "no"
        if (r.af == AF_INET6) {
            sockaddr_in6 in6;
            std::memcpy(&in6, l.addr, sizeof in6);
            EXPECT_EQ(std::memcmp(&in6.sin6_addr, &in6addr_any, sizeof in6addr_any), 0);
            EXPECT_EQ(ntohs(in6.sin6_port), 2300);
        } else {
            sockaddr_in in;
            std::memcpy(&in, l.addr, sizeof in);
            EXPECT_EQ(in.sin_addr.s_addr, htonl(INADDR_ANY));
            EXPECT_EQ(ntohs(in.sin_port), 2300);
        }
        // Releases this row's configuration before the next start reads a new one. TearDown calls
        // it again after the last row, so it has to accept a conf that is already released.
        del_daemon_conf(&conf);
    }
}

// The subject of a PEM certificate file, or of a context's own certificate.
std::string subject_of(X509 *cert) {
    // Stays empty for a null certificate, so an unreadable file gives "" instead of a crash.
    char text[256] = "";
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
    return text;
}
std::string subject_of_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    // The text is copied out before the certificate is freed; both calls accept a null
    // certificate.
    std::string s = subject_of(cert);
    X509_free(cert);
    return s;
}

// 1 when the context's trust store verifies the certificate file.
int trusts(SSL_CTX *ctx, const std::string &cert_path) {
    FILE *f = fopen(cert_path.c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    X509_STORE_CTX *store = X509_STORE_CTX_new();
    // The result is 0 when verification fails and -1 when the file could not be read or the check
    // not set up. A missing file therefore cannot pass for the expected "not trusted".
    int ok = cert && X509_STORE_CTX_init(store, SSL_CTX_get_cert_store(ctx), cert, nullptr) == 1
                 ? X509_verify_cert(store)
                 : -1;
    // Freed before the certificate, which it refers to without owning it.
    X509_STORE_CTX_free(store);
    X509_free(cert);
    return ok;
}

// With TLS on both legs the layer gets a client context built from the ssl
// section (its chain, its CA directory, its cipher list) and, on the
// smart-card listener, a server context from the dualfactor section; both
// are released on the way out.
TEST_F(DaemonStart, TlsContextsFromTheConfiguration) {
    // Lives until the end of the test, because the key and certificate files are read only when
    // start runs.
    awtest::TempDir pki_dir;
    const aw::testpki::TestPki pki = aw::testpki::write_test_pki(pki_dir.path());
    using awtest::quoted;
    // The contexts exist only during the run, so they are examined here; after start returns both
    // pointers must be null.
    g_run.during = [&] {
        SSL_CTX *client = conf.server_ssl_ctx, *listener = conf.dualfactor_ssl_ctx;
        ASSERT_NE(client, nullptr);
        ASSERT_NE(listener, nullptr);
        // Each method function returns a fixed pointer, so comparing pointers tells a client
        // context from a server one.
        EXPECT_EQ(SSL_CTX_get_ssl_method(client), TLS_client_method());
        EXPECT_EQ(SSL_CTX_get_ssl_method(listener), TLS_server_method());
        EXPECT_EQ(subject_of(SSL_CTX_get0_certificate(client)), subject_of_file(pki.client.cert));
        EXPECT_EQ(subject_of(SSL_CTX_get0_certificate(listener)), subject_of_file(pki.server.cert));
        EXPECT_EQ(trusts(client, pki.server.cert), 1);    // the CA directory is its trust store
        EXPECT_EQ(trusts(listener, pki.client.cert), 0);  // the listener has none
        STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(client);
        std::vector<std::string> tls12;
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
            // OpenSSL sets the TLS 1.3 suites apart from the cipher list, so they show up whatever
            // the configuration says and are left out of the comparison.
            if (std::string(SSL_CIPHER_get_version(c)) != "TLSv1.3")
                tls12.push_back(SSL_CIPHER_get_name(c));
        }
        // Exactly one entry is allowed, which shows that the configured list replaced the defaults
        // rather than adding to them.
        EXPECT_EQ(tls12, std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256"});
        ASSERT_EQ(g_run.plan.nlisteners, 2);
        EXPECT_EQ(g_run.plan.listeners[0].ssl_ctx, nullptr);
        EXPECT_EQ(g_run.plan.listeners[1].ssl_ctx, listener);
    };
    ASSERT_EQ(
        start(
            {set("ssl", "server_ssl", "\"yes\""),
             set("ssl", "certificate", quoted(pki.client.cert)),
             set("ssl", "pkey", quoted(pki.client.key)), set("ssl", "CApath", quoted(pki.ca_path)),
             set("ssl", "server_ch_ssl_ciphers", "\"ECDHE-ECDSA-AES128-GCM-SHA256\""),
             set("dualfactor", "enable", "\"yes\""), set("dualfactor", "dualfactor_ssl", "\"yes\""),
             set("dualfactor", "certificate", quoted(pki.server.cert)),
             set("dualfactor", "pkey", quoted(pki.server.key))}),
        0);
    EXPECT_EQ(g_run.runs, 1);
    // Null pointers show that the stop path cleared both contexts before start_daemon returned,
    // ahead of del_daemon_conf in TearDown.
    EXPECT_EQ(conf.server_ssl_ctx, nullptr);
    EXPECT_EQ(conf.dualfactor_ssl_ctx, nullptr);
}

TEST_F(DaemonStart, SignalActionsWhileRunning) {
    g_run.during = [] {
        struct sigaction sa;
        // With a null new action, sigaction only reports the current one and changes nothing.
        sigaction(SIGPIPE, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_IGN);
        for (int sig : {SIGINT, SIGTERM}) {
            sigaction(sig, nullptr, &sa);
            EXPECT_EQ(sa.sa_handler, sighandler);
            // The mask limits the comparison to these three flags, so others that the system may
            // add do not matter.
            EXPECT_EQ(sa.sa_flags & (SA_RESETHAND | SA_NODEFER | SA_RESTART),
                      SA_RESETHAND | SA_NODEFER | SA_RESTART);
        }
        sigaction(SIGUSR1, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, sighandler);
        // No SA_RESETHAND here: SIGUSR1 may come repeatedly, and after a reset the second one
        // would end the process.
        EXPECT_EQ(sa.sa_flags & (SA_RESETHAND | SA_NODEFER | SA_RESTART), SA_NODEFER | SA_RESTART);

        // raise returns only after the handler has finished, so the results can be checked at once
        // without waiting.
        raise(SIGUSR1);  // only sets its bit
        EXPECT_EQ(gSignal.load(), 1u << SIGUSR1);
        EXPECT_EQ(g_run.exit_requests, 0);
        raise(SIGUSR1);  // keeps its handler
        raise(SIGTERM);
        // Each signal has its own bit and bits add up: with SIGUSR1 as 10 and SIGTERM as 15, the
        // value is 1024 + 32768 = 33792. The second SIGUSR1 sets a bit that is already set.
        EXPECT_EQ(gSignal.load(), (1u << SIGUSR1) | (1u << SIGTERM));
        // Three signals were raised but only SIGTERM asks for an exit.
        EXPECT_EQ(g_run.exit_requests, 1);
        // The first SIGTERM reset the action: a second one would end the process.
        sigaction(SIGTERM, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
    };
    ASSERT_EQ(start({}), 0);
    EXPECT_EQ(g_run.runs, 1);
}

// Whatever fails, start_daemon must return -1, leave no context behind and still log its last
// line. A missing certificate is found before the runner is called, hence 0 runs; a failing runner
// has been called once.
TEST_F(DaemonStart, FailuresTakeTheStopPath) {
    struct Row {
        const char *name;
        std::vector<awtest::ConfEdit> edits;
        int runner_rc;
        int runs;
        std::vector<std::string> logged;
    } rows[] = {
        {"connection layer fails", {}, -1, 1, {}},
        {"server certificate missing",
         {set("ssl", "server_ssl", "\"yes\""), set("ssl", "certificate", "\"/nonexistent/c.pem\"")},
         0,
         0,
         {"INF: create_ssl_ctx: cert_path /nonexistent/c.pem\n",
          "ERR: create_ssl_ctx: Could not load the certificate/key\n"}},
        {"dual-factor certificate missing",
         {set("dualfactor", "enable", "\"yes\""), set("dualfactor", "dualfactor_ssl", "\"yes\""),
          set("dualfactor", "certificate", "\"/nonexistent/df.pem\"")},
         0,
         0,
         {"ERR: create_ssl_ctx: Could not load the certificate/key\n"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the count and the result of the previous row, so runs refers to this start alone.
        g_run = RunRecord{};
        g_run.rc = r.runner_rc;
        // Each row ends with the same "Daemon Exited" line, so an old one would hide that this
        // start skipped its stop path.
        log_.clear();
        EXPECT_EQ(start(r.edits), -1);
        EXPECT_EQ(g_run.runs, r.runs);
        EXPECT_EQ(conf.server_ssl_ctx, nullptr);
        EXPECT_EQ(conf.dualfactor_ssl_ctx, nullptr);
        std::string text = log_.text();
        for (const auto &line : r.logged) {
            EXPECT_NE(text.find(line), std::string::npos) << text;
        }
        EXPECT_NE(text.find("DBG: start_daemon: Daemon Exited\n"), std::string::npos);
        // Frees the configuration of this row, which start_daemon leaves in place even when it
        // fails.
        del_daemon_conf(&conf);
    }
}

}  // namespace
