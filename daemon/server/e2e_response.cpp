// Taking encrypted answers off a server connection, decrypting them in
// sequence (out-of-order ones wait in the handle's slots) and reassembling
// the plaintext into the payload handed on. Runs on the server connection's
// event thread; the handle is used under the connection's e2e_lock, which
// is released before anything outside this layer is called.
#include <event2/buffer.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "connection.h"
#include "e2e_handle.h"
#include "e2e_peer_calls.h"
#include "e2e_response.h"
#include "log.h"

namespace {

constexpr uint32_t kTraceOffset = 128; /* error trace: pairs of words from data byte 128 */
// Each pair takes 8 bytes, so a full trace covers data bytes 128 to 927.
constexpr uint32_t kTraceMaxPairs = 100;

// The result only decides whether the failure lines are logged; the payload is handed on for other
// statuses too.
bool delivers_data(uint32_t status) {
    return status == ZYM2_SUCCESS || status == 183 || status == 291;
}

// f0 is the first fragment's announced length and avail the bytes that follow the packet head;
// reads stay below the smaller of the two.
void dump_error_info(const uint8_t *data, uint32_t f0, uint32_t avail, uint32_t status,
                     const DaemonMsgHeader *hdr, uint32_t node) {
    const char *fn = "dump_error_info";
    LOG_INF_AS(fn, "Command: 0x%x(0x%x) failed with errror code:0x%x on server:%u",
               hdr ? hdr->opcode : 0, hdr ? hdr->msg_type : 0, status, node);
    LOG_INF_AS(fn, "Response code: %d", static_cast<int>(status));
    if (f0 == 0) return;
    // Lengths 1 to 191 are refused; 192 is the first that goes on to the trace.
    if (f0 <= kTraceOffset + 63) {
        LOG_ERR_AS(fn, "Received invalid error info.");
        return;
    }
    const uint32_t end = std::min(f0, avail);
    // A whole first pair (136 bytes) must be there before its first word is read; a zero word
    // there means an empty trace.
    if (end < kTraceOffset + 8 || get_be32(data + kTraceOffset) == 0) {
        LOG_DBG_AS(fn, "No Error info found");
        return;
    }
    LOG_INF_AS(fn, "Trace start for err %d", static_cast<int>(status));
    // Stops at a zero first word, after 100 pairs, or where a whole pair no longer fits: with end
    // 200 the last pair read starts at 192.
    for (uint32_t i = 0, off = kTraceOffset; i < kTraceMaxPairs && off + 8 <= end; ++i, off += 8) {
        uint32_t a = get_be32(data + off);
        if (a == 0) break;
        LOG_INF_AS(fn, "%08x : %08x", a, get_be32(data + off + 4));
    }
    LOG_INF_AS(fn, "Trace end");
}

uint32_t server_node(Connection *conn) {
    auto *server = static_cast<ServerCtx *>(conn_getpriv(conn));
    return server ? get_server_nodeid(server) : 0xFFFFFFFFu;
}

}  // namespace

// Takes one whole message, header and length bytes, off input; the caller owns the returned
// record. The header is kept from hdr, so the buffer's own copy is just drained.
E2eWorkRecord *get_e2e_thread_info(evbuffer *input, Connection *conn, const DaemonMsgHeader *hdr,
                                   uint32_t length) {
    auto *rec = static_cast<E2eWorkRecord *>(std::calloc(1, sizeof(E2eWorkRecord)));
    if (rec && length) rec->data = static_cast<uint8_t *>(std::malloc(length));
    if (!rec || (length && !rec->data)) {
        LOG_ERR("Failed to allocate inbuf");
        e2e_free_work_record(rec);
        // The message is dropped whole, so that input next starts at the following header and not
        // inside this record.
        evbuffer_drain(input, DAEMON_MSG_HEADER_SIZE + length);
        return nullptr;
    }
    // evbuffer_remove may return fewer bytes than asked for; a short record counts as a failure.
    if (evbuffer_drain(input, DAEMON_MSG_HEADER_SIZE) != 0 ||
        (length && evbuffer_remove(input, rec->data, length) != static_cast<int>(length))) {
        LOG_ERR("evbuffer_remove failed");
        e2e_free_work_record(rec);
        return nullptr;
    }
    rec->conn = conn;
    rec->header = *hdr;
    rec->size = length;
    rec->size2 = length;
    return rec;
}

// The return value tells only whether the plaintext could be taken apart (0) or not (1); the HSM's
// own result goes to *status. The caller owns *payload, which is NULL with length 0 when the
// answer carries no data.
uint32_t get_response_buffer(const uint8_t *plain, uint32_t len, uint8_t **payload,
                             uint32_t *payload_len, uint32_t *status, const DaemonMsgHeader *hdr,
                             uint32_t node) {
    if (!plain || !payload || !payload_len || !status) {
        LOG_ERR("Invalid arguments, output buffer/length is NULL");
        return 1;
    }
    E2eResponseView v;
    E2eResponseCheck check = e2e_parse_response(plain, len, &v);
    if (check == E2eResponseCheck::TooShort) {
        LOG_ERR("Invalid outbuf length %d", static_cast<int>(len));
        return 1;
    }
    *status = v.status;
    if (check == E2eResponseCheck::ShorterThanF0) {
        LOG_ERR("Invalid outbuf length %d. Expected length: %d. Skipping error info print.",
                static_cast<int>(len), static_cast<int>(v.frag0_len));
        return 1;
    }
    if (!delivers_data(v.status))
        dump_error_info(v.frag0, v.frag0_len, len - E2E_PACKET_HEAD_SIZE, v.status, hdr, node);
    if (v.bad_frag1)
        LOG_ERR("Invalid frag1 received. Received data len: %d,frag0_len: %d",
                static_cast<int>(len), static_cast<int>(v.frag0_len));
    LOG_DBG("frag0 %d frag1 %d", static_cast<int>(v.frag0_take), static_cast<int>(v.frag1_len));
    const uint32_t n = v.frag0_take + v.frag1_len;
    *payload = nullptr;
    *payload_len = 0;
    if (n == 0) return 0;
    auto *out = static_cast<uint8_t *>(std::malloc(n));
    if (!out) {
        LOG_ERR("Failed to allocate memory");
        return 1;
    }
    // The fragments are joined without a gap: with 100 and 20 bytes, the second starts at offset
    // 100 of 120.
    std::memcpy(out, v.frag0, v.frag0_take);
    if (v.frag1_len) std::memcpy(out + v.frag0_take, v.frag1, v.frag1_len);
    *payload = out;
    *payload_len = n;
    return 0;
}

// Consumes rec on every path: it is freed here or passes to the handle's slots. *stop is 1 when
// this record yields nothing to deliver, so it must be looked at before the returned status.
uint32_t get_e2e_decrypt_response_helper(E2eWorkRecord *rec, uint8_t **payload,
                                         uint32_t *payload_len, int *stop) {
    *payload = nullptr;
    *payload_len = 0;
    *stop = 0;
    // Kept apart from rec, which may be gone by the time the connection is needed below.
    Connection *conn = rec->conn;
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    uint64_t seq = 0;
    pthread_mutex_lock(&conn->e2e_lock);
    int rc = E2E_DEC_FAIL;
    if (conn->e2e) {
        rc = e2e_decrypt_record_from_buffer(conn->e2e, rec->data, rec->size, &plain, &plain_len);
        // Queued under the same lock as the sequence check, so recv_seq cannot move in between. A
        // cleared rec marks that the handle owns the record now.
        if (rc == E2E_DEC_OUT_OF_ORDER) {
            // A second record for a number already waiting is refused like
            // one beyond the slots: the connection is given up.
            if (e2e_response_seq(rec->data, rec->size, &seq) && e2e_ooo_push(conn->e2e, rec, seq))
                rec = nullptr;
            else
                rc = E2E_DEC_BEYOND_SLOTS;
        }
    } else {
        LOG_ERR("Failed to get e2e handle of conn:%p", static_cast<void *>(conn));
    }
    pthread_mutex_unlock(&conn->e2e_lock);

    uint32_t status = ZYM2_ERR_E2E_DEC;
    if (rc == E2E_DEC_OUT_OF_ORDER && !rec) {
        *stop = 1;
        // This 0 means that the record waits for its turn, not that a request succeeded.
        return 0;
    }
    // A failure status from the HSM is returned like a success: the record was read in sequence,
    // so the session stays usable and no reconnect is asked for.
    if (rc == E2E_DEC_OK) {
        if (get_response_buffer(plain, plain_len, payload, payload_len, &status, &rec->header,
                                server_node(conn)) == 0) {
            e2e_free_plain(plain, plain_len);
            e2e_free_work_record(rec);
            return status;
        }
        LOG_ERR("Failed to get response buffer");
        // Replaces the HSM's status, which may already have been stored before the parse failed.
        status = ZYM2_ERR_E2E_DEC;
    } else if (rc == E2E_DEC_REPLAY || rc == E2E_DEC_BEYOND_SLOTS) {
        LOG_INF("Disconnecting connection:%p", static_cast<void *>(conn));
        *stop = 1;
    }
    // plain is still NULL unless decryption succeeded, and freeing NULL does nothing.
    e2e_free_plain(plain, plain_len);
    e2e_free_work_record(rec);
    if (auto *server = static_cast<ServerCtx *>(conn_getpriv(conn))) set_server_reconnect(server);
    return status;
}

// Meant to follow each successful decryption, which moves recv_seq on. With 6 and 7 waiting,
// decrypting 5 makes this return 6, and decrypting 6 then makes it return 7. The record is still
// encrypted and belongs to the caller, ready for get_e2e_decrypt_response_helper; NULL means that
// the expected one has not arrived or the connection has no handle.
E2eWorkRecord *get_next_pending_e2e_response(Connection *conn) {
    E2eWorkRecord *rec = nullptr;
    pthread_mutex_lock(&conn->e2e_lock);
    if (conn->e2e)
        rec = e2e_ooo_take_expected(conn->e2e);
    else
        LOG_ERR("Failed to get e2e handle of conn:%p", static_cast<void *>(conn));
    pthread_mutex_unlock(&conn->e2e_lock);
    return rec;
}
