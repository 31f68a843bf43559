// The DTLS transport's handling of received datagrams, in either role, without the network in
// between: each record of the input is handed to the transport as one datagram from one of four
// fake peers, then the transport is polled (updates, flushes, time-outs).
//
// Input: a flags byte, then records of [peer and clock byte][length, 2 bytes big-endian][datagram].
//   flags bit 0   the transport is a client (connecting to peer 0) instead of a server
//   flags bit 1   server: every hello gets a valid cookie for its peer spliced in
//   flags bit 2   server: every hello gets the right protocol ID and a valid token for user "u<peer>"
//   flags bit 3   the peers are IPv6 instead of IPv4
//   peer byte     bits 0-1 the peer; bits 2-7 how far the driven clock moves first, in 250 ms steps
#include "brivane_platform.h"
#include "brivane_transport_dtls.h"
#include "dtls_fixture.h"
#include "fuzz_support.h"

#include <string.h>

#include <string>

namespace {

constexpr uint64_t kProtocolId = 77;
constexpr uint16_t kFirstPeerPort = 40001;

void set_up_once() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    brivane_init();
    brivane_set_assert_function(brivane_fuzz::abort_on_assert);
    brivane_set_log_level(BRIVANE_LOG_LEVEL_NONE);
    brivane_platform_set_manual_time(1, 1700000000);
    (void)brivane_test::identity();
}

void configure(brivane_transport_dtls* transport) {
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i) {
        secret[i] = static_cast<uint8_t>(i * 3);
    }
    brivane_transport_dtls_set_authentication_token_secret(transport, secret, sizeof(secret));
    brivane_transport_dtls_set_session_id(transport, "fuzz");
    brivane_transport_dtls_set_protocol_id(transport, kProtocolId);
}

void splice_hello(brivane_transport_dtls* transport, const brivane_platform_address* from, int peer, uint8_t flags,
                  uint32_t* bytes) {
    uint8_t* datagram = transport->receive_buffer;
    if (*bytes < 1 + 40 || datagram[0] != BRIVANE_TRANSPORT_DTLS_PACKET_HELLO) {
        return;
    }
    if (flags & 2) {
        brivane_transport_dtls_cookie_generate(transport, from, datagram + 1);
    }
    if (flags & 4) {
        for (int i = 0; i < 8; ++i) {
            datagram[1 + 32 + i] = static_cast<uint8_t>(kProtocolId >> (56 - 8 * i));
        }
        char token[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
        const std::string user = "u" + std::to_string(peer);
        if (brivane_transport_dtls_token_generate(transport, user.c_str(), "fuzz", 60, token)) {
            const size_t length = strlen(token) + 1;
            memcpy(datagram + 1 + 40, token, length);
            *bytes = static_cast<uint32_t>(1 + 40 + length);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    set_up_once();
    brivane_platform_set_manual_clock(1, 0);
    const uint8_t flags = data[0];
    const bool client = flags & 1;
    const char* loopback = (flags & 8) ? "::1" : "127.0.0.1";
    brivane_platform_address peers[4];
    for (int i = 0; i < 4; ++i) {
        brivane_platform_address_parse(&peers[i], loopback, static_cast<uint16_t>(kFirstPeerPort + i));
    }

    brivane_transport_dtls* transport = brivane_transport_dtls_create();
    configure(transport);
    if (client) {
        brivane_transport_dtls_set_connection_address(transport, loopback, kFirstPeerPort);
        brivane_transport_dtls_set_authentication_token_generated(transport, "fuzzer", 60);
        brivane_transport_dtls_connect_to_server(transport);
    } else {
        const brivane_test::DtlsIdentity& identity = brivane_test::identity();
        brivane_transport_dtls_set_certificate(transport, identity.certificate_pem.c_str(), identity.key_pem.c_str());
        brivane_transport_dtls_start_server(transport);
        brivane_transport_dtls_poll(transport);  // draws the cookie secret
    }

    size_t offset = 1;
    while (offset + 3 <= size) {
        const uint8_t selector = data[offset];
        uint32_t bytes = static_cast<uint32_t>(data[offset + 1]) << 8 | data[offset + 2];
        offset += 3;
        if (bytes > size - offset) {
            bytes = static_cast<uint32_t>(size - offset);
        }
        const int peer = selector & 3;
        brivane_platform_advance_manual_clock(static_cast<int64_t>(selector >> 2) * 250000);
        uint32_t length = bytes > BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE ? BRIVANE_TRANSPORT_DTLS_RECEIVE_BUFFER_SIZE
                                                                             : bytes;
        memcpy(transport->receive_buffer, data + offset, length);
        offset += bytes;
        if (!client) {
            splice_hello(transport, &peers[peer], peer, flags, &length);
        }
        brivane_transport_event event = brivane_transport_dtls_receive_datagram(transport, &peers[peer], length);
        for (int polls = 0; polls < 8 && (event.type != BRIVANE_TRANSPORT_EVENT_TYPE_NONE || polls == 0); ++polls) {
            if (event.type == BRIVANE_TRANSPORT_EVENT_TYPE_PACKET && event.bytes > 0) {
                // The event's data must be readable to its end.
                volatile uint8_t last = event.data[event.bytes - 1];
                (void)last;
                brivane_transport_dtls_send(event.client_index, event.data, event.bytes, transport);
            }
            event = brivane_transport_dtls_poll(transport);
        }
    }
    brivane_transport_dtls_destroy(transport);
    return 0;
}
