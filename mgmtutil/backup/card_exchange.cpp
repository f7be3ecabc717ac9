// The smart card's part of a backup or restore with the certificate-
// derived key: certificate authentication between the partition (source)
// and the card (target) relayed over the card link, the KBK to and from
// the card, and the two drivers that run backup and restore inside one
// card batch. Shell thread only.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "backup_ops.h"
#include "client_helpers.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "scard_link.h"
#include "zym2_api.h"
#include "zym2_certs.h"

namespace amberw {

namespace {

// The one failure code of the card steps. The precise HSM status appears only in the printed
// lines, so callers cannot branch on it.
constexpr uint32_t kCardFailed = 128;
// Certificates travel in this order in both directions, and the card's chain is joined in it too.
constexpr uint32_t kCardExchangeChainTypes[] = {2, 8, 16};

// The relay after the link is up; 0 or 128 after the step's message.
int card_exchange(ServerConn *s, uint8_t *kbk, uint32_t *kbk_len, int get_kbk) {
    std::vector<uint8_t> random(kKbkBufferSize), chain(kCertChainMax), card_random(kKbkBufferSize),
        kx(kKbkBufferSize), card_kx(kKbkBufferSize), cert(kCertFetchMax);
    select_server(s);
    // This random is drawn first but goes to the card only after the card's chain has been
    // validated, so the buffer must stay untouched until then.
    uint32_t st = Zym2GetSourceRandom(s->session_handle, 0, random.data());
    if (st != 0) {
        std::printf("%s: GetSourceRandom failed: %s\n", "get_source_rnd", Zym2ResultAsString(st));
        std::printf("Failed to get Source Random");
        return kCardFailed;
    }
    for (uint32_t type : kCardExchangeChainTypes) {
        // Reset on every round, because the call replaces the capacity with the certificate's
        // length.
        uint32_t len = kCertFetchMax;
        if (getCertCommand(s, type, cert.data(), &len, 0, nullptr) != 0 || len > kCertFetchMax) {
            std::printf("Unable to get the certificate of Source ");
            return kCardFailed;
        }
        if (scard_send_cert(cert.data(), len, type) != 0) {
            std::printf("Unable to send certificate to smart card ");
            return kCardFailed;
        }
    }
    uint32_t used = 0;
    for (uint32_t type : kCardExchangeChainTypes) {
        uint32_t len = kCertFetchMax;
        if (scard_get_cert(chain.data() + used, &len, type) != 0 || len > kCertFetchMax) {
            std::printf("Unable to get certificate from smart card ");
            return kCardFailed;
        }
        // The card's certificates are packed without gaps. Lengths of 900, 800 and 700 would put
        // the second at offset 900, the third at 1700, and leave used at 2400.
        used += len;
    }
    // Anything but exactly kRandomSize bytes is refused, as Zym2ValidateCert is given the random
    // without a length.
    uint32_t card_random_len = kKbkBufferSize;
    if (scard_get_random(card_random.data(), &card_random_len) != 0 ||
        card_random_len != kRandomSize) {
        std::printf("Unable to get random from smart card ");
        return kCardFailed;
    }
    // The server is selected again before each HSM call that follows an exchange with the card.
    select_server(s);
    uint32_t kx_len = kKbkBufferSize;
    // The partition checks the card's chain and answers with its own key-exchange blob. The nulls
    // stand for a peer blob, which the card has not produced yet, and for a new random, which is
    // not needed because one was already drawn above.
    st = Zym2ValidateCert(s->session_handle, 0, chain.data(), used, card_random.data(), nullptr, 0,
                          nullptr, kx.data(), &kx_len);
    if (st != 0) {
        std::printf("\n\tZym2ValidateCert() failed with erro code %d :%s\n", st,
                    Zym2ResultAsString(st));
        std::printf("Unable to validate cert on source ");
        return kCardFailed;
    }
    std::printf("\n\tZym2ValidateCert() returned %d :%s\n", st, Zym2ResultAsString(st));
    if (scard_send_random(random.data(), kRandomSize) != 0) {
        std::printf("Unable to send random to smart card ");
        return kCardFailed;
    }
    // The card gets the random before the blob. The length test comes first, so a size beyond the
    // buffer is not read.
    if (kx_len > kKbkBufferSize || scard_send_kek(kx.data(), kx_len) != 0) {
        std::printf("Unable to send KEK to smart card ");
        return kCardFailed;
    }
    uint32_t card_kx_len = kKbkBufferSize;
    if (scard_get_kek(card_kx.data(), &card_kx_len) != 0 || card_kx_len > kKbkBufferSize) {
        std::printf("Unable to get KEK from smart card ");
        return kCardFailed;
    }
    select_server(s);
    // The card's answer completes the exchange on the partition. Only after this step is the KBK
    // asked for.
    st = Zym2TargetKeyExchange(s->session_handle, 0, card_kx.data(), card_kx_len);
    if (st != 0) {
        std::printf("\n\tZym2TargetKeyExchange() failed with erro code %d :%s\n", st,
                    Zym2ResultAsString(st));
        std::printf("Target key exchange failed ");
        return kCardFailed;
    }
    std::printf("\n\tZym2TargetKeyExchange() returned %d :%s\n", st, Zym2ResultAsString(st));
    // Restore sets get_kbk and must supply both pointers. Backup passes 0 and nulls, because its
    // KBK goes the other way, at the end.
    if (get_kbk && (!kbk || !kbk_len || scard_get_kbk(kbk, kbk_len) != 0)) {
        std::printf("Unable to get KBK from smart card ");
        return kCardFailed;
    }
    return 0;
}

// A driver's KBK buffer and card batch; nullptr after the message.
std::unique_ptr<uint8_t[]> start_batch() {
    // The trailing parentheses zero the buffer. Allocation comes before the batch is opened, so a
    // null return leaves no batch for the caller to end.
    std::unique_ptr<uint8_t[]> kbk(new (std::nothrow) uint8_t[kKbkBufferSize]());
    if (!kbk) {
        std::printf("Unable to allocate memory for kbk");
        return nullptr;
    }
    scard_first_command();
    return kbk;
}

// The counterpart of start_batch, which both drivers call on success and on failure. It wipes the
// whole buffer and not just the used length, so kbk must be the kKbkBufferSize allocation made
// there.
void end_batch(uint8_t *kbk) {
    scard_end_commands();
    scard_shutdown();
    OPENSSL_cleanse(kbk, kKbkBufferSize);
}

}  // namespace

// Wraps the relay in its own link start and stop, so the link is shut down again whatever the
// relay returned. A failed start returns before there is anything to shut down.
int do_certauth_with_smartcard(ServerConn *s, uint8_t *kbk, uint32_t *kbk_len, int get_kbk) {
    if (scard_init() != 0) {
        std::printf("cert auth failed: smart card initialize failed");
        return kCardFailed;
    }
    int rc = card_exchange(s, kbk, kbk_len, get_kbk);
    scard_shutdown();
    return rc;
}

// Opens the link anew, since do_certauth_with_smartcard closed its own before the backup ran.
int send_kbk_to_smartcard(const uint8_t *kbk, uint32_t len) {
    if (scard_init() != 0) {
        std::printf("cert auth failed: smart card initialize failed");
        return kCardFailed;
    }
    int rc = 0;
    if (scard_send_kbk(kbk, len) != 0) {
        std::printf("Unable to send KBK to smart card ");
        rc = kCardFailed;
    }
    scard_shutdown();
    return rc;
}

// Authenticates with the card, runs the backup, then delivers the KBK. Each branch is tried only
// if the one before it succeeded, so the card gets no KBK from a failed backup. Other mechanisms
// skip both card steps.
int backup_partition(ServerConn *s, const char *dir, uint32_t mechanism, const char *vendor_ekcv,
                     const char *mco_ekcv, const char *pco_ekcv, const char *cert_file,
                     int backup_au) {
    if (!s || !dir) {
        std::printf("%s: Invalid arguments\n", "backup_partition");
        return -1;
    }
    std::unique_ptr<uint8_t[]> kbk = start_batch();
    if (!kbk) return static_cast<int>(kCardFailed);
    // Starts as the buffer's capacity. The backup replaces it with the KBK's real length, which is
    // what the card is then sent.
    uint32_t kbk_len = kKbkBufferSize;
    int rc = 0;
    if (mechanism == kCertAuthDerivedKey &&
        (rc = do_certauth_with_smartcard(s, nullptr, nullptr, 0)) != 0) {
        std::printf("Cert auth with smart card failed");
    } else if ((rc = backupPartition(s, dir, mechanism, kbk.get(), &kbk_len, vendor_ekcv, mco_ekcv,
                                     pco_ekcv, cert_file, backup_au)) != 0) {
        std::printf("backupPartition failed");
    } else if (mechanism == kCertAuthDerivedKey &&
               (rc = send_kbk_to_smartcard(kbk.get(), kbk_len)) != 0) {
        std::printf("Sending kbk to smart card failed");
    }
    end_batch(kbk.get());
    return rc;
}

// The mirror image of backup_partition: here the card delivers the KBK before the restore begins,
// so a card failure leaves the partition's restore unstarted.
int restore_partition(ServerConn *s, const char *dir, uint32_t mechanism, const char *vendor_ekcv,
                      const char *mco_ekcv, const char *pco_ekcv, uint32_t begin_flags,
                      int ignore_sanity, int ignore_session_key) {
    if (!s || !dir) {
        std::printf("%s: Invalid arguments\n", "restore_partition");
        return -1;
    }
    std::unique_ptr<uint8_t[]> kbk = start_batch();
    if (!kbk) return static_cast<int>(kCardFailed);
    uint32_t kbk_len = kKbkBufferSize;
    int rc = 0;
    // Restore accepts two mechanisms that use the card. For any other, the KBK goes down as null
    // with length 0, although the buffer exists.
    bool card = mechanism == kCertAuthDerivedKey || mechanism == kCertAuthDerivedKeyWithCheck;
    if (card) rc = do_certauth_with_smartcard(s, kbk.get(), &kbk_len, 1);
    if (rc == 0)
        rc = restorePartition(s, dir, mechanism, card ? kbk.get() : nullptr, card ? kbk_len : 0,
                              vendor_ekcv, mco_ekcv, pco_ekcv, begin_flags, ignore_sanity,
                              ignore_session_key);
    // Runs after a failed authentication as well, so the KBK is wiped and the batch closed on both
    // outcomes.
    end_batch(kbk.get());
    return rc;
}

}  // namespace amberw
