// A server key and certificate for DTLS tests, generated once per test process (RSA-2048 is slow),
// as handles and as PEM text. Unit tests and fuzz targets only: it reaches internal functions.
#ifndef BRIVANE_DTLS_FIXTURE_H
#define BRIVANE_DTLS_FIXTURE_H

#include "brivane.h"
#include "brivane_dtls.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace brivane_test {

struct DtlsIdentity {
    brivane_dtls_private_key* key = nullptr;
    brivane_dtls_certificate* certificate = nullptr;
    std::string key_pem;
    std::string certificate_pem;
};

inline std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

// Needs brivane_init to have run, so that OpenSSL allocates through the library's hook.
inline DtlsIdentity make_identity() {
    DtlsIdentity identity;
    identity.key = brivane_dtls_private_key_generate();
    identity.certificate = brivane_dtls_certificate_generate_self_signed(identity.key);
    if (!identity.key || !identity.certificate) {
        return identity;
    }
    BIO* key_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(key_bio, identity.key->private_key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.key_pem = bio_text(key_bio);
    BIO* certificate_bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificate_bio, identity.certificate->certificate);
    identity.certificate_pem = bio_text(certificate_bio);
    return identity;
}

// The process's shared identity; a second one (for mismatch tests) with index 1.
inline const DtlsIdentity& identity(int index = 0) {
    static DtlsIdentity identities[2];
    if (!identities[index].key) {
        identities[index] = make_identity();
    }
    return identities[index];
}

// One DTLS 1.2 record: type, version FE FD, epoch, 48-bit sequence, length, body.
inline std::string dtls_record(uint8_t type, uint16_t epoch, uint64_t sequence, uint16_t length,
                               const std::string& body) {
    std::string record{static_cast<char>(type), '\xfe', '\xfd', static_cast<char>(epoch >> 8),
                       static_cast<char>(epoch)};
    for (int shift = 40; shift >= 0; shift -= 8) {
        record += static_cast<char>(sequence >> shift);
    }
    record += static_cast<char>(length >> 8);
    record += static_cast<char>(length);
    return record + body;
}

// What a sender without the keys can make of a genuine protected datagram (one record of
// application data, already delivered): none of these may end the receiving session.
struct ForgedDatagram {
    const char* name;
    std::string (*make)(const std::string& genuine);
};

inline std::string with_byte(std::string datagram, size_t offset, uint8_t value) {
    datagram[offset] = static_cast<char>(value);
    return datagram;
}

inline const std::vector<ForgedDatagram>& forged_datagrams() {
    static const std::vector<ForgedDatagram> forged = {
        // Shorter than a nonce and a tag (AES-GCM: 24 bytes), whatever the content type.
        {"short: 1 byte", [](const std::string&) { return dtls_record(23, 1, 90, 1, "x"); }},
        {"short: 23 bytes", [](const std::string&) { return dtls_record(23, 1, 91, 23, std::string(23, 'x')); }},
        {"short alert", [](const std::string&) { return dtls_record(21, 1, 92, 2, "\x02\x28"); }},
        {"short cipher-change record", [](const std::string&) { return dtls_record(20, 1, 93, 1, "\x01"); }},
        {"short, then the genuine record", [](const std::string& g) { return dtls_record(22, 1, 94, 3, "abc") + g; }},
        {"empty", [](const std::string&) { return dtls_record(23, 1, 95, 0, ""); }},
        {"nonce and tag of junk", [](const std::string&) { return dtls_record(23, 1, 96, 24, std::string(24, 'x')); }},
        // Lengths that do not match the datagram.
        {"long: length past the end", [](const std::string&) { return dtls_record(23, 1, 97, 64, std::string(10, 'x')); }},
        {"genuine, one byte cut", [](const std::string& g) { return g.substr(0, g.size() - 1); }},
        {"genuine, length one less", [](const std::string& g) { return with_byte(g, 12, static_cast<uint8_t>(g[12] - 1)); }},
        // Epochs and sequence numbers of another time.
        {"epoch 0", [](const std::string& g) { return with_byte(g, 4, 0); }},
        {"epoch 2", [](const std::string& g) { return with_byte(g, 4, 2); }},
        {"epoch 2, short", [](const std::string&) { return dtls_record(22, 2, 1, 3, "abc"); }},
        {"epoch 0xffff", [](const std::string&) { return dtls_record(23, 0xffff, 1, 64, std::string(64, 'x')); }},
        {"replayed", [](const std::string& g) { return g; }},
        {"sequence changed", [](const std::string& g) { return with_byte(g, 10, static_cast<uint8_t>(g[10] ^ 0x40)); }},
        {"sequence far ahead", [](const std::string& g) { return with_byte(g, 5, 0x7f); }},
        // Bits flipped on the way.
        {"content type flipped", [](const std::string& g) { return with_byte(g, 0, static_cast<uint8_t>(g[0] ^ 1)); }},
        {"version flipped", [](const std::string& g) { return with_byte(g, 2, static_cast<uint8_t>(g[2] ^ 1)); }},
        {"nonce flipped", [](const std::string& g) { return with_byte(g, 13, static_cast<uint8_t>(g[13] ^ 1)); }},
        {"body flipped", [](const std::string& g) { return with_byte(g, 21, static_cast<uint8_t>(g[21] ^ 0x80)); }},
        {"tag flipped", [](const std::string& g) { return with_byte(g, g.size() - 1, static_cast<uint8_t>(g.back() ^ 1)); }},
    };
    return forged;
}

}  // namespace brivane_test

#endif
