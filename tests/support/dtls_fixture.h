// A server key and certificate for DTLS tests, generated once per test process (RSA-2048 is slow),
// as handles and as PEM text. Unit tests and fuzz targets only: it reaches internal functions.
#ifndef BRIVANE_DTLS_FIXTURE_H
#define BRIVANE_DTLS_FIXTURE_H

#include "brivane.h"
#include "brivane_dtls.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <string>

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

}  // namespace brivane_test

#endif
