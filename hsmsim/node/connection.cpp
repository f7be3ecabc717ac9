// Transport of one node connection: reads whole messages (56-byte header
// plus in_len) from the buffered stream, writes answers, reports outer TLS
// failures and renegotiations, and closes. Loop thread only; the node frees
// a closed connection after the running callback has returned.
#include "connection.h"

#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/err.h>

#include "direct_write.h"
#include "read_ahead.h"
#include "dispatch.h"
#include "node.h"

namespace hsmsim {

namespace {

int conn_ex_index() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string openssl_reason(bufferevent *bev) {
    std::string out;
    while (unsigned long e = bufferevent_get_openssl_error(bev)) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

}  // namespace

Connection::Connection(Node &node, uint64_t id, bufferevent *bev, bool tls)
    : node_(node), bev_(bev), tls_(tls) {
    st_.id = id;
}

Connection::~Connection() {
    if (bev_) bufferevent_free(bev_);
}

void Connection::start() {
    if (tls_) {
        SSL *ssl = bufferevent_openssl_get_ssl(bev_);
        SSL_set_ex_data(ssl, conn_ex_index(), this);
        SSL_set_info_callback(ssl, &Connection::on_tls_info);
    }
    bufferevent_setcb(bev_, &Connection::on_read, nullptr, &Connection::on_event, this);
    bufferevent_enable(bev_, EV_READ | EV_WRITE);
}

void Connection::send(const Bytes &msg) {
    if (closed_ || msg.size() < kHeaderSize) return;
    // Observed before the bytes leave: the write may hand the answer to the
    // peer at once, and whoever reads it then finds it in the log.
    Observation o;
    o.kind = ObsKind::Sent;
    o.header = decode_header(msg.data());
    node_.observe(std::move(o), &st_);
    write_now_or_queue(bev_, msg.data(), msg.size());
}

void Connection::send_after(std::chrono::milliseconds delay, Bytes msg) {
    Node *node = &node_;
    uint64_t id = st_.id;
    node_.loop().after(delay, [node, id, msg = std::move(msg)] {
        if (Connection *c = node->find_connection(id)) c->send(msg);
    });
}

void Connection::close(const std::string &why) {
    if (closed_) return;
    closed_ = true;
    bufferevent_disable(bev_, EV_READ | EV_WRITE);
    Observation o;
    o.kind = ObsKind::Closed;
    o.note = why;
    node_.observe(std::move(o), &st_);
    if (st_.session) node_.state().drop_session(st_.session);
    if ((st_.role == Role::Management || st_.role == Role::Utility) && st_.reg)
        node_.state().drop_registration(st_.reg->token);
    node_.connection_closed(st_.id);
}

void Connection::close_when_flushed(const std::string &why) {
    if (closed_ || draining_) return;
    draining_ = true;
    drain_why_ = why;
    bufferevent_disable(bev_, EV_READ);
    if (evbuffer_get_length(bufferevent_get_output(bev_)) == 0) return close(why);
    bufferevent_setwatermark(bev_, EV_WRITE, 0, 0);
    bufferevent_setcb(bev_, nullptr, &Connection::on_flushed, &Connection::on_event, this);
}

void Connection::on_flushed(bufferevent *bev, void *arg) {
    auto *self = static_cast<Connection *>(arg);
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0) self->close(self->drain_why_);
}

void Connection::read_messages() {
    if (tls_ && !closed_ && !draining_) take_read_ahead(bev_);
    evbuffer *in = bufferevent_get_input(bev_);
    while (!closed_ && !draining_) {
        size_t have = evbuffer_get_length(in);
        if (have < kHeaderSize) return;
        uint8_t head[kHeaderSize];
        evbuffer_copyout(in, head, kHeaderSize);
        Message msg;
        msg.hdr = decode_header(head);
        if (have < kHeaderSize + msg.hdr.in_len) return;
        evbuffer_drain(in, kHeaderSize);
        msg.body.resize(msg.hdr.in_len);
        if (msg.hdr.in_len) evbuffer_remove(in, msg.body.data(), msg.hdr.in_len);
        auto arrived = std::chrono::steady_clock::now();
        // A ping overtakes the commands held behind a computing one: the
        // HSM's network side answers it while its engine works.
        bool ping = msg.hdr.msg_type == kMsgPing && !is_e2e_record(msg.hdr);
        if ((st_.computing || !held_.empty()) && !ping)
            held_.emplace_back(std::move(msg), arrived);
        else
            dispatch_message(node_, st_, *this, std::move(msg), arrived);
    }
}

void Connection::read_held() {
    while (!closed_ && !draining_ && !st_.computing && !held_.empty()) {
        auto [msg, arrived] = std::move(held_.front());
        held_.pop_front();
        dispatch_message(node_, st_, *this, std::move(msg), arrived);
    }
    if (!st_.computing) read_messages();
}

void Connection::on_read(bufferevent *, void *arg) {
    static_cast<Connection *>(arg)->read_messages();
}

void Connection::on_event(bufferevent *bev, short what, void *arg) {
    auto *self = static_cast<Connection *>(arg);
    if (what & BEV_EVENT_CONNECTED) {
        // Outer TLS handshake done; requests that came with its last flight
        // were read ahead with it.
        self->read_messages();
        return;
    }
    if (what & BEV_EVENT_ERROR) {
        std::string reason = self->tls_ ? openssl_reason(bev) : std::string();
        if (!reason.empty()) {
            Observation o;
            o.kind = ObsKind::TlsError;
            o.note = reason;
            self->node_.observe(std::move(o), &self->st_);
        }
        self->close(reason.empty() ? "connection error" : "outer TLS failed");
    } else if (what & BEV_EVENT_EOF) {
        self->close("peer closed");
    }
}

// Counts completed outer handshakes; one after the first is a finished
// renegotiation, which the node confirms with 'B'.
void Connection::on_tls_info(const SSL *ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    auto *self = static_cast<Connection *>(SSL_get_ex_data(ssl, conn_ex_index()));
    if (!self || ++self->st_.handshakes < 2) return;
    Node *node = &self->node_;
    uint64_t id = self->st_.id;
    node->loop().post([node, id] {
        Connection *c = node->find_connection(id);
        if (!c) return;
        DaemonMsgHeader h = unsolicited_header('B', node->config().idleness, 0);
        c->send(encode_message(h, nullptr, 0));
    });
}

}  // namespace hsmsim
