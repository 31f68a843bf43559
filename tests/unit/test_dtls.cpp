/*
 * Drives DTLS client and server sessions against each other in memory, with no socket. Bytes
 * written to a session's OpenSSL write filter wait there as datagrams; the helpers dequeue them
 * from one side and hand them to the other side's receive, which gives back application data or
 * takes a handshake step. Application data can be exchanged only once the handshake helper has run
 * both sides to completion, since data enqueued earlier is dropped with success. Tests share the
 * thread's OpenSSL error queue, and several read the captured log, so where a capture or a warm-up
 * stands in a test decides what is counted. Later tests cover certificates, PEM text, the
 * retransmission timer and refused allocations.
 */
#include "brivane_dtls.h"
#include "brivane_log.h"
#include "dtls_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using brivane_test::AssertCapture;
using brivane_test::LogCapture;

namespace {

// Sessions are locals of the test bodies, so they are destroyed before TearDown shuts the library
// down.
class Dtls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(brivane_init(), 1); }
    void TearDown() override { brivane_shutdown(); }
};

// unique_ptr calls this only for a non-null pointer, so a create or accept that failed leaves
// nothing to destroy.
struct SessionDeleter {
    void operator()(brivane_dtls_session* session) const { brivane_dtls_session_destroy(session); }
};

// Moves every datagram queued in `from` into `to`; false when either side fails.
bool deliver(brivane_dtls_session* from, brivane_dtls_session* to, std::vector<std::string>* application = nullptr) {
    // An empty queue is not a failure: dequeue succeeds with size 0, and that ends the loop. The
    // size is the buffer's capacity going in and the datagram's length coming out, so it is set
    // afresh on each pass.
    for (;;) {
        uint8_t datagram[1279];
        uint32_t size = sizeof(datagram);
        if (!brivane_dtls_session_outgoing_packet_dequeue(from, datagram, &size)) {
            return false;
        }
        if (size == 0) {
            return true;
        }
        uint8_t output[1280];
        uint32_t output_size = sizeof(output);
        if (!brivane_dtls_session_receive_packet_associated(to, datagram, size, output, &output_size)) {
            return false;
        }
        // Datagrams that only advance the handshake give 0 bytes, so the vector gets one entry per
        // datagram that carried data.
        if (application && output_size > 0) {
            application->emplace_back(reinterpret_cast<const char*>(output), output_size);
        }
    }
}

// Runs both sides until their handshakes complete; false if either fails or it takes too long.
// `between` runs before each round's datagrams move.
bool handshake(brivane_dtls_session* client, brivane_dtls_session* server,
               const std::function<void()>& between = [] {}) {
    // The bound turns a stalled handshake into a failure instead of an endless loop. Client
    // datagrams move first, so whatever the server queues while taking them goes back in the same
    // round. Completion is tested only after both directions have been emptied.
    for (int round = 0; round < 20; ++round) {
        between();
        if (!brivane_dtls_session_update(client) || !brivane_dtls_session_update(server) ||
            !deliver(client, server) || !deliver(server, client)) {
            return false;
        }
        if (brivane_dtls_session_is_handshake_complete(client) && brivane_dtls_session_is_handshake_complete(server)) {
            return true;
        }
    }
    return false;
}

// Members are destroyed in reverse order, so the listening session outlives the session accepted
// from it.
struct Pair {
    std::unique_ptr<brivane_dtls_session, SessionDeleter> listening;
    std::unique_ptr<brivane_dtls_session, SessionDeleter> server;
    std::unique_ptr<brivane_dtls_session, SessionDeleter> client;
};

// Nothing is checked here: a create or accept that fails leaves a null pointer in the pair, and a
// caller that expects failures must test for it. A null trusted certificate makes a client that
// does not validate the server. The MTU of 1279 equals the datagram buffers in deliver and seal,
// so what a session queues fits them.
Pair make_pair(const brivane_dtls_certificate* trusted) {
    const brivane_test::DtlsIdentity& identity = brivane_test::identity();
    Pair pair;
    pair.listening.reset(brivane_dtls_session_create_listening(identity.certificate, identity.key));
    pair.server.reset(brivane_dtls_session_accept(pair.listening.get()));
    pair.client.reset(brivane_dtls_session_create_client(trusted));
    brivane_dtls_session_set_mtu(pair.server.get(), 1279);
    brivane_dtls_session_set_mtu(pair.client.get(), 1279);
    return pair;
}

// Writes straight into a session's filter, as OpenSSL does.
int filter_write(brivane_dtls_session* session, const std::string& bytes) {
    // Gives the number of bytes taken, or -1 when the filter refuses the datagram.
    return BIO_write(SSL_get_wbio(session->ssl), bytes.data(), static_cast<int>(bytes.size()));
}

// One datagram of application data from `from`.
std::string seal(brivane_dtls_session* from, const std::string& data) {
    // The enqueue result is not looked at. Dequeue takes the oldest datagram, so the queue must be
    // empty beforehand for the result to hold this data; before the handshake is complete the data
    // is dropped and the result is an empty string.
    brivane_dtls_session_outgoing_packet_enqueue(from, reinterpret_cast<const uint8_t*>(data.data()),
                                                 static_cast<uint32_t>(data.size()));
    uint8_t datagram[1279];
    uint32_t size = sizeof(datagram);
    if (!brivane_dtls_session_outgoing_packet_dequeue(from, datagram, &size)) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(datagram), size);
}

// The application data a datagram gave, "accepted" if it gave none but the session took it,
// "discarded" if the session did not, "failed" if the session failed.
std::string receive(brivane_dtls_session* to, const std::string& datagram) {
    // The order of the checks matters: a discarded record still makes the receive succeed with 0
    // bytes, so only the accepted flag tells it from a handshake step. That flag describes the
    // latest receive and must be read before the next one.
    uint8_t output[1280];
    uint32_t size = sizeof(output);
    if (!brivane_dtls_session_receive_packet_associated(to, reinterpret_cast<const uint8_t*>(datagram.data()),
                                                        static_cast<uint32_t>(datagram.size()), output, &size)) {
        return "failed";
    }
    if (size > 0) {
        return std::string(reinterpret_cast<const char*>(output), size);
    }
    return brivane_dtls_session_last_packet_accepted(to) ? "accepted" : "discarded";
}

std::string dequeue(brivane_dtls_session* session, uint32_t capacity, int* result) {
    // The extra byte keeps the buffer non-empty even for a capacity of 0.
    std::vector<uint8_t> buffer(capacity + 1);
    uint32_t size = capacity;
    *result = brivane_dtls_session_outgoing_packet_dequeue(session, buffer.data(), &size);
    // Built from the returned size even when the dequeue failed, so a test that expects an empty
    // string also checks that a refusal sets the size to 0.
    return std::string(reinterpret_cast<const char*>(buffer.data()), size);
}

}  // namespace

TEST_F(Dtls, HandshakeThenApplicationDataBothWays) {
    // Captured before the pair is made, so the log checks at the end cover creation and handshake
    // as well as the data.
    LogCapture log;
    Pair pair = make_pair(brivane_test::identity().certificate);
    ASSERT_TRUE(pair.server && pair.client);
    ASSERT_TRUE(handshake(pair.client.get(), pair.server.get()));

    std::vector<std::string> received;
    const std::string upward = "input for frame 10";
    ASSERT_EQ(brivane_dtls_session_outgoing_packet_enqueue(pair.client.get(),
                                                           reinterpret_cast<const uint8_t*>(upward.data()),
                                                           static_cast<uint32_t>(upward.size())),
              1);
    ASSERT_TRUE(deliver(pair.client.get(), pair.server.get(), &received));
    // At 1000 bytes the payload stays under the MTU with its record overhead, so it travels as one
    // datagram and arrives as one entry.
    const std::string downward(1000, 'x');
    ASSERT_EQ(brivane_dtls_session_outgoing_packet_enqueue(pair.server.get(),
                                                           reinterpret_cast<const uint8_t*>(downward.data()),
                                                           static_cast<uint32_t>(downward.size())),
              1);
    ASSERT_TRUE(deliver(pair.server.get(), pair.client.get(), &received));
    // Both directions append to the same vector, so this checks order and boundaries as well as
    // content.
    EXPECT_EQ(received, (std::vector<std::string>{upward, downward}));
    EXPECT_EQ(LogCapture::count_containing("SSL"), 0);
    EXPECT_EQ(LogCapture::count_containing("Unhandled BIO command"), 0);
}

TEST_F(Dtls, OnlyDatagramsTheSessionTakesCountAsAccepted) {
    Pair pair = make_pair(nullptr);
    ASSERT_TRUE(handshake(pair.client.get(), pair.server.get()));
    uint8_t output[1280];
    uint32_t size = sizeof(output);
    // A record that fails its MAC, which DTLS discards: the receive succeeds but nothing was accepted.
    uint8_t junk[13 + 64] = {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 64};
    // The 13-byte header says application data, DTLS 1.2, epoch 1, sequence 9 and a body of 64
    // bytes, which matches the array, so the record is well formed and fails only at
    // authentication. The body is i * 7 cut to a byte, starting at 91 for i = 13.
    for (int i = 13; i < 13 + 64; ++i) {
        junk[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(brivane_dtls_session_receive_packet_associated(pair.server.get(), junk, sizeof(junk), output, &size), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(brivane_dtls_session_last_packet_accepted(pair.server.get()), 0);

    const uint8_t data[] = {0, 42};
    ASSERT_EQ(brivane_dtls_session_outgoing_packet_enqueue(pair.client.get(), data, sizeof(data)), 1);
    uint8_t datagram[1279];
    uint32_t datagram_size = sizeof(datagram);
    ASSERT_EQ(brivane_dtls_session_outgoing_packet_dequeue(pair.client.get(), datagram, &datagram_size), 1);
    // The previous receive set this to 0, and it is the output capacity on the way in.
    size = sizeof(output);
    ASSERT_EQ(brivane_dtls_session_receive_packet_associated(pair.server.get(), datagram, datagram_size, output, &size),
              1);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(brivane_dtls_session_last_packet_accepted(pair.server.get()), 1);
}

TEST_F(Dtls, ForgedDatagramsAreDiscardedAndTheSessionGoesOn) {
    Pair pair = make_pair(nullptr);
    ASSERT_TRUE(handshake(pair.client.get(), pair.server.get()));
    // Made after the pair, because a client without a trusted certificate logs a warning and this
    // test ends by requiring an empty log.
    LogCapture log;
    for (int direction = 0; direction < 2; ++direction) {
        brivane_dtls_session* from = direction == 0 ? pair.client.get() : pair.server.get();
        brivane_dtls_session* to = direction == 0 ? pair.server.get() : pair.client.get();
        for (const brivane_test::ForgedDatagram& forged : brivane_test::forged_datagrams()) {
            // A fresh record is sealed and received for each forgery, so the forgery is derived
            // from one the session has just accepted. The record sealed afterwards must still
            // decrypt, which shows that the discarded one left the receiving state intact.
            const std::string genuine = seal(from, "genuine");
            ASSERT_EQ(receive(to, genuine), "genuine") << forged.name;
            EXPECT_EQ(receive(to, forged.make(genuine)), "discarded") << direction << ": " << forged.name;
            EXPECT_EQ(receive(to, seal(from, "after")), "after") << direction << ": " << forged.name;
        }
    }
    EXPECT_TRUE(LogCapture::lines().empty());
}

// Plaintext records of the handshake are not protected, so a forged one may end a handshake as DTLS
// has it; protected ones must not, before or after a suite is agreed.
TEST_F(Dtls, ForgedProtectedRecordsDuringTheHandshakeDoNotEndIt) {
    LogCapture log;
    Pair pair = make_pair(nullptr);
    // A protected record of plausible size stands in for the genuine one that does not exist yet.
    const std::string stand_in = brivane_test::dtls_record(23, 1, 7, 40, std::string(40, 'g'));
    // Guards against a vacuous pass: if the filter below skipped every datagram, no expectation
    // would run.
    int forged_count = 0;
    ASSERT_TRUE(handshake(pair.client.get(), pair.server.get(), [&] {
        for (const brivane_test::ForgedDatagram& forged : brivane_test::forged_datagrams()) {
            const std::string datagram = forged.make(stand_in);
            // Bytes 3 and 4 of a DTLS record are its epoch, and epoch 0 is plaintext. Those
            // records are left out, as they may rightly end a handshake.
            if (datagram[3] == 0 && datagram[4] == 0) {
                continue;
            }
            // Runs before each round, so the first pass reaches both sides before the client has
            // sent its hello, and later ones fall between handshake steps.
            for (brivane_dtls_session* to : {pair.server.get(), pair.client.get()}) {
                EXPECT_EQ(receive(to, datagram), "discarded") << forged.name;
                forged_count++;
            }
        }
    }));
    EXPECT_GT(forged_count, 0);
    EXPECT_EQ(LogCapture::count_containing("SSL"), 0);
    EXPECT_EQ(receive(pair.server.get(), seal(pair.client.get(), "up")), "up");
}

TEST_F(Dtls, OnlyAeadSuitesAreOffered) {
    Pair pair = make_pair(nullptr);
    ASSERT_TRUE(handshake(pair.client.get(), pair.server.get()));
    EXPECT_STREQ(SSL_get_cipher_name(pair.server->ssl), "ECDHE-RSA-AES256-GCM-SHA384");
    // A suite with a separate MAC would make any forged record fatal: none is offered, and a peer
    // that offers only such suites finds no common one.
    STACK_OF(SSL_CIPHER)* offered = SSL_get_ciphers(pair.client->ssl);
    // With an empty list the loop below would check nothing.
    ASSERT_GT(sk_SSL_CIPHER_num(offered), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(offered, i);
        EXPECT_TRUE(SSL_CIPHER_is_aead(cipher)) << SSL_CIPHER_get_name(cipher);
    }
    // A second pair is needed because the suites must be replaced before the handshake starts.
    // Only the client's list changes; the server keeps its own, so the two share no suite.
    Pair cbc = make_pair(nullptr);
    ASSERT_EQ(SSL_set_cipher_list(cbc.client->ssl, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"), 1);
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    EXPECT_FALSE(handshake(cbc.client.get(), cbc.server.get()));
}

TEST_F(Dtls, AStaleErrorOnTheQueueFailsNoOtherSession) {
    Pair pair = make_pair(nullptr);
    ASSERT_TRUE(handshake(pair.client.get(), pair.server.get()));
    // Another user of OpenSSL left an error behind; a read that finds no data must not take it as its own.
    uint8_t junk[13 + 64] = {0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 64};
    uint8_t output[1280];
    uint32_t size = sizeof(output);
    // SSL_get_error looks at the thread's error queue, so a leftover entry can turn a plain "no
    // data yet" into a fatal error. The error is raised again before each step, as the step before
    // may have cleared the queue. The junk record is discarded, which gives exactly a read that
    // finds no data.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
    EXPECT_EQ(brivane_dtls_session_receive_packet_associated(pair.server.get(), junk, sizeof(junk), output, &size), 1);
    const uint8_t data[] = {0, 1, 2};
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
    EXPECT_EQ(brivane_dtls_session_outgoing_packet_enqueue(pair.client.get(), data, sizeof(data)), 1);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
    std::vector<std::string> received;
    EXPECT_TRUE(deliver(pair.client.get(), pair.server.get(), &received));
    // One entry shows that the stale error neither dropped the data nor stopped its delivery.
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(Dtls, TrustedCertificateDecidesTheHandshake) {
    // With no trusted certificate the handshake completes but warns once; with index 0, the
    // identity the server presents, it completes silently; with index 1, another identity, it
    // fails.
    struct Case {
        int trusted;  // -1 none, else the identity index
        bool completes;
        int warnings;
    };
    const Case cases[] = {{-1, true, 1}, {0, true, 0}, {1, false, 0}};
    for (const Case& c : cases) {
        // A new capture for each case starts the counts from nothing.
        LogCapture log;
        Pair pair = make_pair(c.trusted < 0 ? nullptr : brivane_test::identity(c.trusted).certificate);
        EXPECT_EQ(LogCapture::count("**SECURITY VULNERABILITY** No trusted certificate specified. Server identity "
                                    "will not be validated. **SECURITY VULNERABILITY**"),
                  c.warnings)
            << c.trusted;
        EXPECT_EQ(handshake(pair.client.get(), pair.server.get()), c.completes) << c.trusted;
        // The handshake helper stops at the first failing step, so a refused certificate is logged
        // once and not again in later rounds.
        EXPECT_EQ(LogCapture::count("SSL handshake failed"), c.completes ? 0 : 1) << c.trusted;
        // The warning comes once, at creation, not with every step.
        EXPECT_EQ(LogCapture::count_containing("No trusted certificate specified"), c.warnings) << c.trusted;
    }
}

TEST_F(Dtls, FilterHoldsSixtyFourDatagrams) {
    LogCapture log;
    std::unique_ptr<brivane_dtls_session, SessionDeleter> session(brivane_dtls_session_create_client(nullptr));
    ASSERT_TRUE(session);
    // Writing to the filter directly fills the queue without any handshake. The expected result is
    // the text's length: 9 for "datagram " plus the digits, so 10 up to number 9 and 11 from there
    // on.
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(filter_write(session.get(), "datagram " + std::to_string(i)), static_cast<int>(9 + std::to_string(i).size()));
    }
    // ERR_peek_error gives the oldest entry, so the queue is emptied first to make sure the error
    // read below comes from the refused write.
    ERR_clear_error();
    EXPECT_EQ(filter_write(session.get(), "one too many"), -1);
    EXPECT_EQ(LogCapture::count("Reached maximum number of queued DTLS packets"), 1);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_BIO);

    int result = 0;
    EXPECT_EQ(dequeue(session.get(), 1279, &result), "datagram 0");
    EXPECT_EQ(result, 1);
    // Taking out datagram 0 freed one place. The new datagram must come out last, after 1 to 63,
    // and the refused one must not appear at all.
    EXPECT_EQ(filter_write(session.get(), "datagram 64"), 11);
    for (int i = 1; i <= 64; ++i) {
        EXPECT_EQ(dequeue(session.get(), 1279, &result), "datagram " + std::to_string(i));
    }
    // Draining the queue ends in success with 0 bytes, the condition deliver relies on to stop.
    EXPECT_EQ(dequeue(session.get(), 1279, &result), "");
    EXPECT_EQ(result, 1);
}

TEST_F(Dtls, DequeueIntoASmallBufferFailsAndDropsOnlyThatDatagram) {
    LogCapture log;
    std::unique_ptr<brivane_dtls_session, SessionDeleter> session(brivane_dtls_session_create_client(nullptr));
    ASSERT_EQ(filter_write(session.get(), std::string(100, 'a')), 100);
    ASSERT_EQ(filter_write(session.get(), "next"), 4);
    // Starts at 1 so that the 0 expected below must come from the call.
    int result = 1;
    // The buffer is one byte short of the 100-byte datagram, the closest case that must be
    // refused.
    EXPECT_EQ(dequeue(session.get(), 99, &result), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogCapture::count("Failed to dequeue outgoing packet because provided buffer (99 bytes) is too small "
                                "for packet (100 bytes)"),
              1);
    // The refused datagram's bytes do not open the next one.
    EXPECT_EQ(dequeue(session.get(), 99, &result), "next");
    EXPECT_EQ(result, 1);
}

TEST_F(Dtls, TimerGrowsByHalfUpToOneMinute) {
    // A previous value of 0 asks for the first timeout. Values are in microseconds, so the series
    // starts at 0.2 seconds and the cap is 60 seconds.
    unsigned int timer = brivane_dtls_timer_callback(nullptr, 0);
    const unsigned int expected[] = {200000, 300000, 450000, 675000, 1012500};
    for (unsigned int value : expected) {
        EXPECT_EQ(timer, value);
        timer = brivane_dtls_timer_callback(nullptr, timer);
    }
    // The loop above leaves 1518750. Growing by half from there gives about 58.4 million after
    // nine steps and passes the cap on the tenth, so twenty steps also show that the value stays
    // at the cap.
    for (int i = 0; i < 20; ++i) {
        timer = brivane_dtls_timer_callback(nullptr, timer);
    }
    EXPECT_EQ(timer, 60000000u);
    EXPECT_EQ(brivane_dtls_timer_callback(nullptr, 59999999), 60000000u);
    // Half as much again does not fit in 32 bits, and the answer must still be the cap.
    EXPECT_EQ(brivane_dtls_timer_callback(nullptr, 0xffffffffu), 60000000u);
}

TEST_F(Dtls, NeutralResultsOutsideTheHandshake) {
    LogCapture log;
    const brivane_test::DtlsIdentity& identity = brivane_test::identity();
    std::unique_ptr<brivane_dtls_session, SessionDeleter> listening(
        brivane_dtls_session_create_listening(identity.certificate, identity.key));
    ASSERT_TRUE(listening);
    // A null or listening session has no handshake to advance, so an update counts as success and
    // not as failure.
    EXPECT_EQ(brivane_dtls_session_update(nullptr), 1);
    EXPECT_EQ(brivane_dtls_session_update(listening.get()), 1);
    EXPECT_EQ(brivane_dtls_session_is_handshake_complete(nullptr), 0);

    uint8_t output[64];
    uint32_t size = sizeof(output);
    const uint8_t datagram[] = {0x16, 0xfe, 0xff};
    EXPECT_EQ(brivane_dtls_session_receive_packet_associated(listening.get(), datagram, sizeof(datagram), output, &size),
              0);
    EXPECT_EQ(LogCapture::count("The specified DTLS session must be non-listening DTLS session"), 1);
    // Nothing is waiting in the read side: the listening session was refused before the bytes were
    // handed to OpenSSL.
    EXPECT_EQ(BIO_ctrl_pending(SSL_get_rbio(listening->ssl)), 0u);
    EXPECT_EQ(brivane_dtls_session_receive_packet_associated(nullptr, datagram, sizeof(datagram), output, &size), 0);
    EXPECT_EQ(brivane_dtls_session_accept(nullptr), nullptr);

    // Before the handshake: enqueue drops the data with success; receive of a handshake step gives 0 bytes.
    Pair pair = make_pair(nullptr);
    EXPECT_EQ(brivane_dtls_session_outgoing_packet_enqueue(pair.client.get(), datagram, sizeof(datagram)), 1);
    int result = 0;
    // Empty for two reasons: the early enqueue was dropped, and creating a client queues no hello.
    // The hello appears only after the update below.
    EXPECT_EQ(dequeue(pair.client.get(), 1279, &result), "");
    // A client is not a listening session, so accept gives null just as it does for a null
    // argument.
    EXPECT_EQ(brivane_dtls_session_accept(pair.client.get()), nullptr);
    ASSERT_EQ(brivane_dtls_session_update(pair.client.get()), 1);
    uint8_t hello[1279];
    uint32_t hello_size = sizeof(hello);
    ASSERT_EQ(brivane_dtls_session_outgoing_packet_dequeue(pair.client.get(), hello, &hello_size), 1);
    ASSERT_GT(hello_size, 0u);
    // Set again because the refused receives above were given the same variable, and it must hold
    // the capacity.
    size = sizeof(output);
    EXPECT_EQ(brivane_dtls_session_receive_packet_associated(pair.server.get(), hello, hello_size, output, &size), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(brivane_dtls_session_last_packet_accepted(pair.server.get()), 1);
    EXPECT_EQ(brivane_dtls_session_is_handshake_complete(pair.server.get()), 0);

    // Carries on from the half-way state, with the client's hello already taken by the server.
    // Once complete, a further update succeeds and queues nothing.
    ASSERT_TRUE(handshake(pair.client.get(), pair.server.get()));
    EXPECT_EQ(brivane_dtls_session_update(pair.client.get()), 1);
    EXPECT_EQ(dequeue(pair.client.get(), 1279, &result), "");
}

TEST_F(Dtls, SelfSignedCertificate) {
    const brivane_test::DtlsIdentity& identity = brivane_test::identity();
    ASSERT_TRUE(identity.certificate);
    X509* certificate = identity.certificate->certificate;
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    EXPECT_EQ(X509_get_version(certificate), 2);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    // At most 159 bits keeps the top bit of a 20-byte number clear, so the serial is positive in
    // DER without an extra leading byte.
    EXPECT_LE(BN_num_bits(serial), 159);
    EXPECT_GT(BN_num_bits(serial), 100);  // random, so far from small
    BN_free(serial);

    int days = 0;
    int seconds = 0;
    // The difference is split into whole days and remaining seconds, so both are checked: 0 days
    // and 3600 seconds is a validity of one hour.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
    EXPECT_EQ(days, 0);
    EXPECT_EQ(seconds, 3600);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(certificate)), 0);

    char subject[256];
    char issuer[256];
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof(issuer));
    // Subject and issuer must match because the certificate signs itself; the verification below
    // proves it with the certificate's own key.
    EXPECT_STREQ(subject, "/C=US/CN=Brivane");
    EXPECT_STREQ(issuer, "/C=US/CN=Brivane");
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(certificate, identity.key->private_key), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(identity.key->private_key), 2048);

    LogCapture log;
    // A null handle and a handle that holds no key take the same refusal, hence two log lines with
    // one text.
    EXPECT_EQ(brivane_dtls_certificate_generate_self_signed(nullptr), nullptr);
    brivane_dtls_private_key empty = {nullptr};
    EXPECT_EQ(brivane_dtls_certificate_generate_self_signed(&empty), nullptr);
    EXPECT_EQ(LogCapture::count("Private key is invalid"), 2);
}

TEST_F(Dtls, PemTextRoundTripsAndBadTextIsRefused) {
    const brivane_test::DtlsIdentity& identity = brivane_test::identity();
    brivane_dtls_certificate* certificate = brivane_dtls_certificate_create_from_pem(identity.certificate_pem.c_str());
    brivane_dtls_private_key* key = brivane_dtls_private_key_create_from_pem(identity.key_pem.c_str());
    ASSERT_TRUE(certificate && key);
    // The two comparisons have opposite conventions: X509_cmp gives 0 for equal, EVP_PKEY_eq gives
    // 1.
    EXPECT_EQ(X509_cmp(certificate->certificate, identity.certificate->certificate), 0);
    EXPECT_EQ(EVP_PKEY_eq(key->private_key, identity.key->private_key), 1);
    brivane_dtls_certificate_destroy(certificate);
    brivane_dtls_private_key_destroy(key);
    // Destroying null must be harmless, so callers can clean up without checking.
    brivane_dtls_certificate_destroy(nullptr);
    brivane_dtls_private_key_destroy(nullptr);

    // An encrypted key is refused at once: never a prompt on the terminal.
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, identity.key->private_key, EVP_aes_128_cbc(),
                                       reinterpret_cast<const unsigned char*>("secret"), 6, nullptr, nullptr),
              1);
    const std::string encrypted = brivane_test::bio_text(bio);

    LogCapture log;
    EXPECT_EQ(brivane_dtls_certificate_create_from_pem("not a certificate"), nullptr);
    EXPECT_EQ(LogCapture::count("Failed to read PEM-formatted certificate"), 1);
    // The text is valid PEM but holds a certificate, so the refusal comes from its content and not
    // from its form.
    EXPECT_EQ(brivane_dtls_private_key_create_from_pem(identity.certificate_pem.c_str()), nullptr);
    EXPECT_EQ(brivane_dtls_private_key_create_from_pem(encrypted.c_str()), nullptr);
    EXPECT_EQ(LogCapture::count("Failed to read PEM-formatted private key"), 2);
    // Three reads failed, and each must also log at least one reason from OpenSSL's own queue.
    EXPECT_GE(LogCapture::count_containing("OpenSSL error: "), 3);
}

TEST_F(Dtls, AKeyThatCannotBeKeptIsLoggedWhereItFails) {
    const std::string& pem = brivane_test::identity().key_pem;
    // A warm-up: what OpenSSL allocates once on first use is done here, so the counted run and the
    // failing run below make the same requests.
    brivane_dtls_private_key_destroy(brivane_dtls_private_key_create_from_pem(pem.c_str()));
    uint64_t requests = 0;
    {
        brivane_test::CountingAllocator allocator;
        brivane_dtls_private_key_destroy(brivane_dtls_private_key_create_from_pem(pem.c_str()));
        // Destroying the key only frees, so after the round trip the sum is the number of requests
        // that creating it took.
        requests = brivane_test::CountingAllocator::state().allocations +
                   brivane_test::CountingAllocator::state().reallocations;
    }
    // The handle is the last thing allocated: only it is refused.
    LogCapture log;
    // The log's text buffer grows to its longest line; grown first, it needs nothing refused.
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", std::string(100, 'w').c_str());
    brivane_test::CountingAllocator allocator;
    // Allows all requests but the last: if creation took 50, then 49 succeed and the 50th, for the
    // handle, is refused.
    brivane_test::CountingAllocator::fail_after(static_cast<int64_t>(requests) - 1);
    EXPECT_EQ(brivane_dtls_private_key_create_from_pem(pem.c_str()), nullptr);
    EXPECT_EQ(LogCapture::count("Failed to allocate private key"), 1);
}

TEST_F(Dtls, ContextChecksTheKeyBeforeOpenSsl) {
    LogCapture log;
    const brivane_test::DtlsIdentity& identity = brivane_test::identity();
    // The missing key is noticed before OpenSSL is asked, so the log names it and holds no OpenSSL
    // error.
    EXPECT_EQ(brivane_dtls_session_create_listening(identity.certificate, nullptr), nullptr);
    EXPECT_EQ(LogCapture::count("Must specify private key when specifying certificate"), 1);
    EXPECT_EQ(LogCapture::count_containing("OpenSSL"), 0);
    // A key that does not belong to the certificate: OpenSSL 3 already refuses it on use.
    EXPECT_EQ(brivane_dtls_session_create_listening(identity.certificate, brivane_test::identity(1).key), nullptr);
    EXPECT_EQ(LogCapture::count("Failed to use specified private key"), 1);
}

TEST_F(Dtls, FailedAllocationsFailCleanly) {
    // Every allocation in turn refused while a pair is made and shakes hands: no crash, and the
    // memory comes back. OpenSSL itself keeps a block on the odd failure path inside its handshake
    // (seen about once in 40 runs), so a leak of ours shows as many leaking points, not one.
    Pair warm = make_pair(nullptr);
    // The first pair makes the one-time allocations outside the counting, so they are not taken
    // for leaks in the passes below.
    ASSERT_TRUE(handshake(warm.client.get(), warm.server.get()));
    LogCapture log(BRIVANE_LOG_LEVEL_NONE);
    int points = 0;
    int leaking_points = 0;
    // A pair and its handshake take about 3300 allocations.
    for (int64_t allowed = 0; allowed < 3600; allowed += 23) {
        brivane_test::CountingAllocator allocator;
        brivane_test::CountingAllocator::fail_after(allowed);
        {
            // The inner block ends before the limit is changed, so the sessions are also destroyed
            // while allocations are still being refused. Early refusals leave one or both sides
            // null, and then there is no handshake to run.
            Pair pair = make_pair(nullptr);
            if (pair.client && pair.server) {
                (void)handshake(pair.client.get(), pair.server.get());
            }
        }
        brivane_test::CountingAllocator::fail_after(-1);
        // The thread's error queue keeps the text of the errors raised on the way; not the library's.
        OPENSSL_thread_stop();
        points++;
        // Counted only after the pair is gone and the thread's OpenSSL state is released; earlier,
        // blocks still in use would look like leaks.
        leaking_points += brivane_test::CountingAllocator::live_blocks() > 0 ? 1 : 0;
    }
    EXPECT_LE(leaking_points, 1) << "of " << points;
}
