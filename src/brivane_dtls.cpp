// DTLS sessions over OpenSSL, certificates and keys, and the process-wide OpenSSL set-up.
//
// A received datagram is checked against the DTLS record layer before OpenSSL sees it. Each
// datagram holds one or more whole records, big-endian:
//
//   offset  size  field
//   0       1     content type
//   1       2     version
//   3       2     epoch (0: plaintext, the handshake's start; 1 and up: protected by the cipher)
//   5       6     sequence number
//   11      2     length of the body
//   13      n     body
//
// With the AEAD suites this library allows, a protected body holds the explicit nonce and the tag
// at least. OpenSSL discards a forged record of that size silently, but takes a shorter one as a
// fatal error of the whole session, so a datagram that does not split into whole records, or has a
// protected record too short to be authentic (or one before any cipher is agreed), never reaches it.
#include "brivane_dtls.h"

#include "brivane_log.h"
#include "brivane_platform.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <limits.h>
#include <string.h>

namespace {

// Runs DTLS entirely in memory and leaves the network to the caller. A received datagram is
// checked, written to the session's read BIO and then drives the handshake or is decrypted;
// outgoing records pass through a filter BIO that notes each datagram's size in a ring, because
// the memory BIO behind it keeps only a stream of bytes. Client and listening sessions build a
// context of their own, while accepted ones borrow the context of their listening session. The
// handshake callbacks find their session, and with it the cookie secrets, through the SSL object's
// first data slot. Updates and received packets move the handshake on, and data is sent only once
// it is complete.
constexpr int kRsaKeyBits = 2048;
// A positive number of 159 bits fits into 20 bytes with the sign bit clear, the longest serial
// number that X.509 certificates may carry.
constexpr int kSerialNumberBits = 159;
// One hour, counted from the moment the certificate is made.
constexpr long kCertificateLifetimeSeconds = 3600;
// The version field counts from zero, so version 3 is stored as 2.
constexpr long kX509Version3 = 2;
constexpr uint32_t kOpenSslErrorTextSize = 1024;

// Retransmission timer of a handshake flight: the first wait, then half as long again each time.
constexpr unsigned int kTimerFirstMicroseconds = 200000;
// One minute; brivane_dtls_timer_callback never answers with more.
constexpr unsigned int kTimerMaxMicroseconds = 60000000;

// What the filter puts on OpenSSL's error queue when it refuses a write.
constexpr int kFilterFullReason = 102;

const char* const kFilterMethodName = "Brivane DTLS Filter";

// OpenSSL's default suites less those with a separate MAC: what remains is AEAD. With a separate
// MAC (encrypt-then-MAC), OpenSSL ends the session on any forged record instead of discarding it.
const char* const kCipherList = "DEFAULT:!SHA1:!SHA256:!SHA384";

constexpr uint32_t kRecordHeaderSize = 13;
constexpr uint32_t kRecordEpochOffset = 3;
constexpr uint32_t kRecordLengthOffset = 11;
// What every protected record carries besides its data, by suite: AES-GCM (and ARIA-GCM) an
// explicit nonce of 8 bytes and a tag of 16; ChaCha20-Poly1305 the tag only.
constexpr uint32_t kGcmExplicitNonceSize = 8;
constexpr uint32_t kAeadTagSize = 16;

// One method shared by the filter BIOs of all sessions. It is made and freed without a lock, so
// the first SSL object and the shutdown must not overlap with other callers.
BIO_METHOD* g_filter_method = nullptr;

// Empties OpenSSL's error queue before a call whose failure is then read from it. Clearing visits
// every entry of the queue, so an empty queue, the usual case on every datagram, is only looked at.
void clear_errors() {
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

void* openssl_malloc(size_t size, const char* file, int line) {
    // Zero bytes give null without asking the allocator, whatever it would do with such a request.
    if (size == 0) {
        return nullptr;
    }
    return brivane_alloc(size);
}

void* openssl_realloc(void* pointer, size_t size, const char* file, int line) {
    return brivane_realloc(pointer, size);
}

// OpenSSL frees NULL often; hook(NULL, 0) would allocate under realloc semantics.
void openssl_free(void* pointer, const char* file, int line) {
    if (!pointer) {
        return;
    }
    brivane_free(pointer);
}

// Keys are never read with a passphrase: refusing here keeps OpenSSL from prompting on a terminal.
int refuse_password(char* buffer, int size, int rwflag, void* user_data) { return 0; }

brivane_dtls_session* session_from_ssl(SSL* ssl) {
    // Slot 0 is filled by session_create and brivane_dtls_session_accept. An SSL object that comes
    // straight from brivane_dtls_ssl_create has null here, which the cookie callbacks test for.
    return static_cast<brivane_dtls_session*>(SSL_get_ex_data(ssl, 0));
}

bool has_certificate(const brivane_dtls_certificate* certificate) {
    // A handle without an object counts as no certificate, just like a null handle.
    return certificate && certificate->certificate;
}

bool has_private_key(const brivane_dtls_private_key* private_key) {
    return private_key && private_key->private_key;
}

// The messages of a write that did not take all of its bytes.
void log_write_failure(int written, int requested) {
    brivane_dtls_log_openssl_error();
    // OpenSSL reports an unsupported operation as -2 and other errors as -1; for -1 only the
    // closing message follows the OpenSSL error.
    if (written >= 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Wrote %d of %d bytes to BIO", written,
                    requested);
    } else if (written == -2) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "BIO does not implement BIO_write");
    }
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to write to BIO");
}

// Result of SSL_do_handshake: 1 when it may go on, 0 when the session has failed.
int handshake_step(brivane_dtls_session* session) {
    // SSL_get_error also looks at the error queue, so an entry left over from another call could
    // make a mere wait look like a failure.
    clear_errors();
    const int result = SSL_do_handshake(session->ssl);
    if (result == 0) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "SSL handshake was shut down");
        return 0;
    }
    if (result < 0) {
        const int error = SSL_get_error(session->ssl, result);
        // Wanting to read or write is the normal state between flights: the peer's answer has not
        // arrived yet.
        if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            brivane_dtls_log_openssl_error();
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "SSL handshake failed");
            return 0;
        }
    }
    return 1;
}

int cookie_generate_callback(SSL* ssl, unsigned char* cookie, unsigned int* cookie_length) {
    brivane_dtls_session* session = session_from_ssl(ssl);
    // The secrets are rotated here, before signing, so the first cookie draws the first pair. A
    // failed draw refuses the cookie.
    if (!session ||
        !brivane_dtls_cookie_secrets_rotate(&session->cookie_secrets,
                                            static_cast<uint64_t>(brivane_platform_monotonic_microseconds()))) {
        return 0;
    }
    uint8_t hmac[BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE];
    const uint32_t length =
        brivane_dtls_cookie_secrets_sign(&session->cookie_secrets, session->cookie_data, session->cookie_data_length, hmac);
    // An HMAC with SHA-256 has 32 bytes. The check keeps the copy within OpenSSL's cookie buffer,
    // and 0 stands for a failed signature.
    if (length == 0 || length > DTLS1_COOKIE_LENGTH) {
        return 0;
    }
    memcpy(cookie, hmac, length);
    *cookie_length = length;
    return 1;
}

int cookie_verify_callback(SSL* ssl, const unsigned char* cookie, unsigned int cookie_length) {
    const brivane_dtls_session* session = session_from_ssl(ssl);
    // Checks without rotating, so asking for a verification never retires the secret that the
    // cookie was signed with.
    return session && brivane_dtls_cookie_secrets_verify(&session->cookie_secrets, session->cookie_data,
                                                         session->cookie_data_length, cookie, cookie_length);
}

int filter_create(BIO* bio) {
    brivane_dtls_filter* filter = static_cast<brivane_dtls_filter*>(brivane_alloc(sizeof(brivane_dtls_filter)));
    if (!filter) {
        return 0;
    }
    // All zero is an empty ring: head 0, count 0.
    memset(filter, 0, sizeof(*filter));
    BIO_set_data(bio, filter);
    // OpenSSL refuses reads and writes on a BIO until it is marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

int filter_destroy(BIO* bio) {
    if (!bio) {
        return 0;
    }
    brivane_dtls_filter* filter = static_cast<brivane_dtls_filter*>(BIO_get_data(bio));
    if (!filter) {
        return 0;
    }
    BIO_set_init(bio, 0);
    // The pointer is cleared before the memory goes, so a second call finds no state and answers
    // 0.
    BIO_set_data(bio, nullptr);
    brivane_free(filter);
    return 1;
}

// Made once, on the first SSL object; lives until brivane_dtls_shutdown.
BIO_METHOD* filter_method() {
    if (g_filter_method) {
        return g_filter_method;
    }
    BIO_METHOD* method = BIO_meth_new(BIO_TYPE_FILTER, kFilterMethodName);
    if (!method) {
        return nullptr;
    }
    if (!BIO_meth_set_create(method, filter_create) || !BIO_meth_set_ctrl(method, brivane_dtls_filter_ctrl) ||
        !BIO_meth_set_destroy(method, filter_destroy) || !BIO_meth_set_write(method, brivane_dtls_filter_write)) {
        // A method that is only partly set up is freed and never stored, so the next call starts
        // over.
        BIO_meth_free(method);
        return nullptr;
    }
    g_filter_method = method;
    return method;
}

// Discards `bytes` bytes from a memory BIO.
void discard_bytes(BIO* bio, int bytes) {
    uint8_t scratch[256];
    while (bytes > 0) {
        // Reads in pieces of at most 256 bytes: 600 bytes go as 256, 256 and 88.
        const int chunk = bytes < static_cast<int>(sizeof(scratch)) ? bytes : static_cast<int>(sizeof(scratch));
        const int read = BIO_read(bio, scratch, chunk);
        // The BIO is empty or failing; stopping here keeps the loop from running forever.
        if (read <= 0) {
            return;
        }
        bytes -= read;
    }
}

}  // namespace

void brivane_dtls_init() {
    // Fails once OpenSSL has allocated anything (another user in the process came first); ignored.
    (void)CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free);
}

void brivane_dtls_shutdown() {
    // Filter BIOs hold a pointer to this method and call it when they are freed, so sessions have
    // to be destroyed first. A later SSL object makes a new one.
    if (g_filter_method) {
        BIO_meth_free(g_filter_method);
        g_filter_method = nullptr;
    }
}

void brivane_dtls_log_openssl_error() {
    // Takes the oldest entry off the queue and leaves later ones in place; the clearing before
    // each guarded call removes those.
    const unsigned long error = ERR_get_error();
    if (error == 0) {
        return;
    }
    char text[kOpenSslErrorTextSize];
    ERR_error_string_n(error, text, sizeof(text));
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "OpenSSL error: %s", text);
}

// ------------------------------------------------------------------------------------------------
// Certificates and keys

namespace {

// Reads one PEM object from terminated text; the messages name what it is.
template <typename Object>
Object* read_pem(const char* pem, Object* (*reader)(BIO*, Object**, pem_password_cb*, void*),
                 const char* buffer_failure, const char* read_failure) {
    // A length of -1 makes OpenSSL measure the text itself, so it must be terminated. The BIO
    // reads the caller's memory in place and is gone before this function returns.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    if (!bio) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", buffer_failure);
        return nullptr;
    }
    clear_errors();
    // The callback answers a password of length 0, so an encrypted key fails to load instead of
    // waiting for input.
    Object* object = reader(bio, nullptr, refuse_password, nullptr);
    BIO_free(bio);
    if (!object) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", read_failure);
    }
    return object;
}

// Handles own their object from here on; a handle that cannot be had frees it.
brivane_dtls_certificate* certificate_handle(X509* certificate, const char* failure) {
    brivane_dtls_certificate* handle =
        static_cast<brivane_dtls_certificate*>(brivane_alloc(sizeof(brivane_dtls_certificate)));
    if (!handle) {
        X509_free(certificate);
        // A null `failure` keeps this silent, as brivane_dtls_certificate_generate_self_signed
        // asks for.
        if (failure) {
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", failure);
        }
        return nullptr;
    }
    handle->certificate = certificate;
    return handle;
}

brivane_dtls_private_key* private_key_handle(EVP_PKEY* key) {
    brivane_dtls_private_key* handle =
        static_cast<brivane_dtls_private_key*>(brivane_alloc(sizeof(brivane_dtls_private_key)));
    if (!handle) {
        // The key was already handed over, so it is freed here; the callers do not free it after a
        // null result.
        EVP_PKEY_free(key);
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to allocate private key");
        return nullptr;
    }
    handle->private_key = key;
    return handle;
}

}  // namespace

brivane_dtls_certificate* brivane_dtls_certificate_create_from_pem(const char* pem) {
    BRIVANE_CHECK(pem, nullptr);
    X509* certificate = read_pem(pem, PEM_read_bio_X509, "Failed to create memory buffer for PEM-formatted certificate",
                                 "Failed to read PEM-formatted certificate");
    return certificate ? certificate_handle(certificate, "Failed to allocate certificate") : nullptr;
}

brivane_dtls_private_key* brivane_dtls_private_key_create_from_pem(const char* pem) {
    BRIVANE_CHECK(pem, nullptr);
    EVP_PKEY* key = read_pem(pem, PEM_read_bio_PrivateKey, "Failed to create memory buffer for PEM-formatted private key",
                             "Failed to read PEM-formatted private key");
    return key ? private_key_handle(key) : nullptr;
}

brivane_dtls_private_key* brivane_dtls_private_key_generate() {
    // The queue is emptied so that the message logged on a failure belongs to this key.
    clear_errors();
    // Exponent 65537.
    EVP_PKEY* key = EVP_RSA_gen(kRsaKeyBits);
    if (!key) {
        brivane_dtls_log_openssl_error();
        return nullptr;
    }
    return private_key_handle(key);
}

brivane_dtls_certificate* brivane_dtls_certificate_generate_self_signed(const brivane_dtls_private_key* private_key) {
    if (!has_private_key(private_key)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Private key is invalid");
        return nullptr;
    }
    EVP_PKEY* key = private_key->private_key;
    X509* certificate = X509_new();
    if (!certificate) {
        return nullptr;
    }
    clear_errors();

    // A random serial of 159 bits, no constraint on its top or bottom bit.
    bool made = X509_set_version(certificate, kX509Version3) == 1;
    if (made) {
        BIGNUM* serial = BN_new();
        ASN1_INTEGER* integer = nullptr;
        // Each step runs only if the one before succeeded. The certificate takes a copy of the
        // serial, so both temporaries are freed below in either case, and freeing null does
        // nothing.
        made = serial && BN_rand(serial, kSerialNumberBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
               (integer = BN_to_ASN1_INTEGER(serial, nullptr)) != nullptr &&
               X509_set_serialNumber(certificate, integer) == 1;
        ASN1_INTEGER_free(integer);
        BN_free(serial);
    }
    // An offset of 0 means now: a certificate made at 12:00:00 is valid until 13:00:00 by the
    // clock of this machine.
    made = made && X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(certificate), kCertificateLifetimeSeconds) != nullptr &&
           X509_set_pubkey(certificate, key) == 1;
    if (made) {
        // The name belongs to the certificate and is edited in place, so it is not freed. Using it
        // as the issuer too is what makes the certificate self-signed in form.
        X509_NAME* name = X509_get_subject_name(certificate);
        made = X509_NAME_add_entry_by_NID(name, NID_countryName, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("US"), -1, -1, 0) == 1 &&
               X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Brivane"), -1, -1, 0) == 1 &&
               X509_set_issuer_name(certificate, name) == 1;
    }
    if (!made) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create self-signed certificate");
        X509_free(certificate);
        return nullptr;
    }
    // Signing comes last because the signature covers the fields set above; a change after it
    // would make the certificate fail verification.
    if (X509_sign(certificate, key, EVP_sha256()) == 0) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to sign certificate");
        X509_free(certificate);
        return nullptr;
    }
    return certificate_handle(certificate, nullptr);
}

void brivane_dtls_certificate_destroy(brivane_dtls_certificate* certificate) {
    if (!certificate) {
        return;
    }
    // Drops the handle's own reference. A context that uses the certificate took one of its own,
    // so the handle may go while sessions still run.
    X509_free(certificate->certificate);
    brivane_free(certificate);
}

void brivane_dtls_private_key_destroy(brivane_dtls_private_key* private_key) {
    if (!private_key) {
        return;
    }
    // As with certificates, a context or certificate that uses the key keeps its own reference.
    EVP_PKEY_free(private_key->private_key);
    brivane_free(private_key);
}

// ------------------------------------------------------------------------------------------------
// Contexts, SSL objects and the filter BIO

SSL_CTX* brivane_dtls_context_create(const brivane_dtls_certificate* trusted_certificate,
                                     const brivane_dtls_certificate* certificate,
                                     const brivane_dtls_private_key* private_key) {
    // A key without a certificate passes and is then ignored, since the key is only looked at
    // together with one.
    if (has_certificate(certificate) && !has_private_key(private_key)) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Must specify private key when specifying certificate");
        return nullptr;
    }
    clear_errors();
    SSL_CTX* context = SSL_CTX_new(DTLS_method());
    if (!context) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create SSL context");
        return nullptr;
    }
    // Decides two things: whether the certificate enters the store here, and whether the peer is
    // verified at all below.
    const bool trusted = has_certificate(trusted_certificate);
    if (trusted && X509_STORE_add_cert(SSL_CTX_get_cert_store(context), trusted_certificate->certificate) != 1) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to add specified trusted certificate");
        SSL_CTX_free(context);
        return nullptr;
    }
    if (has_certificate(certificate)) {
        // The first step that fails sets the message and skips the rest, so one shared exit logs
        // it and frees the context.
        const char* failure = nullptr;
        if (SSL_CTX_use_certificate(context, certificate->certificate) != 1) {
            failure = "Failed to use specified certificate";
        } else if (SSL_CTX_use_PrivateKey(context, private_key->private_key) != 1) {
            failure = "Failed to use specified private key";
        } else if (SSL_CTX_check_private_key(context) != 1) {
            failure = "Specified private key does not match certificate";
        }
        if (failure) {
            brivane_dtls_log_openssl_error();
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", failure);
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    // The AEAD suites that the cipher list leaves need at least DTLS 1.2; the record size check
    // further down relies on nothing older being agreed.
    SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context, kCipherList) != 1) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to set the cipher suites");
        SSL_CTX_free(context);
        return nullptr;
    }
    // With the query switched off OpenSSL uses the MTU given by SSL_set_mtu; a memory BIO has no
    // network path to ask about.
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_QUERY_MTU);
    // Every connection is new: a cache would keep each finished session for minutes.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // A context without trusted_certificate takes whatever certificate the peer shows. The second
    // flag matters on the server side, where a client could otherwise send none.
    SSL_CTX_set_verify(context, trusted ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                       nullptr);
    // Setting the callbacks alone asks for no cookies; that takes SSL_OP_COOKIE_EXCHANGE, which
    // brivane_dtls_session_create_listening sets on its own SSL object.
    SSL_CTX_set_cookie_generate_cb(context, cookie_generate_callback);
    SSL_CTX_set_cookie_verify_cb(context, cookie_verify_callback);
    return context;
}

SSL* brivane_dtls_ssl_create(SSL_CTX* context) {
    clear_errors();
    SSL* ssl = SSL_new(context);
    if (!ssl) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create SSL session");
        return nullptr;
    }
    // Replaces OpenSSL's own retransmission timing, which begins with a longer wait.
    DTLS_set_timer_cb(ssl, brivane_dtls_timer_callback);
    SSL_set_mtu(ssl, BRIVANE_DTLS_DEFAULT_MTU);

    // An empty memory BIO made this way answers "try again", not end of file. A handshake or read
    // that runs out of input therefore reports that it wants to read.
    BIO* read_bio = BIO_new(BIO_s_mem());
    if (!read_bio) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create DTLS read BIO");
        SSL_free(ssl);
        return nullptr;
    }
    BIO* write_bio = BIO_new(BIO_s_mem());
    if (!write_bio) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create DTLS write BIO");
        // Until SSL_set_bio has taken the BIOs over, freeing the SSL object does not free them, so
        // each exit releases what exists by hand.
        BIO_free(read_bio);
        SSL_free(ssl);
        return nullptr;
    }
    BIO_METHOD* method = filter_method();
    BIO* filter = method ? BIO_new(method) : nullptr;
    if (!filter) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create DTLS filter BIO");
        BIO_free(write_bio);
        BIO_free(read_bio);
        SSL_free(ssl);
        return nullptr;
    }
    // The filter stands first in the chain: OpenSSL writes into it, it notes the size, and the
    // bytes end up in the memory BIO.
    BIO_push(filter, write_bio);
    // The SSL object owns both ends from here on, and SSL_free releases them.
    SSL_set_bio(ssl, read_bio, filter);
    return ssl;
}

int brivane_dtls_filter_write(BIO* bio, const char* data, int length) {
    brivane_dtls_filter* filter = static_cast<brivane_dtls_filter*>(BIO_get_data(bio));
    if (!filter) {
        return -1;
    }
    // Refusing before any byte is written keeps the ring and the byte stream in step. A size
    // missing from the ring would shift each later datagram.
    if (filter->count >= BRIVANE_DTLS_MAX_QUEUED_PACKETS) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Reached maximum number of queued DTLS packets");
        ERR_raise(ERR_LIB_BIO, kFilterFullReason);
        return -1;
    }
    const int written = BIO_write(BIO_next(bio), data, length);
    if (written > 0) {
        // The slot after the newest entry, wrapped at the end of the ring: head 3 with count 2
        // gives slot 5.
        filter->sizes[(filter->head + filter->count) % BRIVANE_DTLS_MAX_QUEUED_PACKETS] = static_cast<uint32_t>(written);
        filter->count++;
    }
    return written;
}

long brivane_dtls_filter_ctrl(BIO* bio, int command, long number, void* pointer) {
    switch (command) {
    case BIO_CTRL_PENDING: {
        // Answers with the size of the next whole datagram; asking consumes the answer.
        brivane_dtls_filter* filter = static_cast<brivane_dtls_filter*>(BIO_get_data(bio));
        if (!filter || filter->count == 0) {
            return 0;
        }
        // Sizes leave the ring in the order in which they were written, the same order as the
        // bytes in the memory BIO.
        const uint32_t size = filter->sizes[filter->head];
        filter->head = (filter->head + 1) % BRIVANE_DTLS_MAX_QUEUED_PACKETS;
        filter->count--;
        return static_cast<long>(size);
    }
    // Nothing is held back in the filter, so there is nothing to do, but OpenSSL needs a positive
    // answer to go on with the handshake.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
    // OpenSSL 3 asks on every write whether the chain offloads TLS to the kernel: it does not.
    case BIO_CTRL_GET_KTLS_SEND:
    case BIO_CTRL_GET_KTLS_RECV: return 0;
    // An unknown request gets 0 and a warning, so a command that a different OpenSSL release adds
    // shows up in the log.
    default:
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "Unhandled BIO command: %d", command);
        return 0;
    }
}

unsigned int brivane_dtls_timer_callback(SSL* ssl, unsigned int previous_microseconds) {
    // OpenSSL passes 0 when it starts the timer for a new flight.
    if (previous_microseconds == 0) {
        return kTimerFirstMicroseconds;
    }
    // From 200000 the waits grow to 300000, 450000 and 675000 microseconds, and so on up to the
    // limit. The sum is taken in 64 bits, so no previous value can wrap it.
    const uint64_t next = static_cast<uint64_t>(previous_microseconds) + previous_microseconds / 2;
    return next > kTimerMaxMicroseconds ? kTimerMaxMicroseconds : static_cast<unsigned int>(next);
}

// ------------------------------------------------------------------------------------------------
// Sessions

namespace {

// The high byte comes first: 0x01 0x2C is 300.
uint32_t read_uint16_big_endian(const uint8_t* in) { return static_cast<uint32_t>(in[0]) << 8 | in[1]; }

// The smallest body a protected record can have under a suite: its explicit nonce and its tag.
uint32_t suite_record_minimum(const SSL_CIPHER* cipher) {
    // GCM suites give 8 + 16 = 24 bytes, the others 16. A suite added to the cipher list with a
    // shorter tag would need its own case, or its genuine records would be dropped.
    switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
    case NID_aes_256_gcm:
    case NID_aria_128_gcm:
    case NID_aria_256_gcm: return kGcmExplicitNonceSize + kAeadTagSize;
    default: return kAeadTagSize;  // ChaCha20-Poly1305; no AEAD suite has less
    }
}

// The smallest body a protected record of this session can have; 0 while no suite is agreed.
// While a new suite is being agreed, the smaller of the old and the new one.
uint32_t protected_record_minimum(brivane_dtls_session* session) {
    const SSL_CIPHER* current = SSL_get_current_cipher(session->ssl);
    const SSL_CIPHER* pending = SSL_get_pending_cipher(session->ssl);
    // OpenSSL's suite objects are fixed, so equal pointers mean an unchanged answer. A fresh
    // session is zeroed and holds null, null and 0, which is already right before any suite is
    // agreed.
    if (current == session->minimum_current && pending == session->minimum_pending) {
        return session->record_minimum;
    }
    uint32_t minimum = 0;
    if (current || pending) {
        // A missing suite counts as the largest number so that the other one decides. Current GCM
        // with pending ChaCha20-Poly1305 gives the smaller of 24 and 16, hence 16, and records
        // under either suite pass.
        const uint32_t a = current ? suite_record_minimum(current) : UINT32_MAX;
        const uint32_t b = pending ? suite_record_minimum(pending) : UINT32_MAX;
        minimum = a < b ? a : b;
    }
    session->minimum_current = current;
    session->minimum_pending = pending;
    session->record_minimum = minimum;
    return minimum;
}

// Whether a datagram may hold records the session could authenticate (see the top of the file).
bool datagram_is_plausible(brivane_dtls_session* session, const uint8_t* data, uint32_t bytes) {
    uint32_t minimum = UINT32_MAX;  // read only when a protected record is met
    uint64_t offset = 0;
    // The loop below would accept an empty datagram without looking at anything, so it is turned
    // away first.
    if (bytes == 0) {
        return false;
    }
    while (offset < bytes) {
        // The loop condition keeps offset below bytes, so the subtraction cannot wrap; fewer than
        // 13 bytes left cannot hold a header.
        if (bytes - offset < kRecordHeaderSize) {
            return false;
        }
        const uint8_t* record = data + offset;
        const uint32_t length = read_uint16_big_endian(record + kRecordLengthOffset);
        // Compares with what is left after this header. In a datagram of 50 bytes whose first body
        // has 10, the second record starts at 23 and its body may have at most 50 - 23 - 13 = 14
        // bytes.
        if (length > bytes - offset - kRecordHeaderSize) {
            return false;
        }
        // Plaintext handshake records have no nonce or tag, so no minimum applies to them.
        if (read_uint16_big_endian(record + kRecordEpochOffset) != 0) {
            if (minimum == UINT32_MAX) {
                minimum = protected_record_minimum(session);
            }
            // A minimum of 0 means that no suite is known yet, and then no protected record can be
            // read.
            if (minimum == 0 || length < minimum) {
                return false;
            }
        }
        // Lands exactly on the next header or on the end, since the body was found to fit.
        offset += kRecordHeaderSize + length;
    }
    return true;
}

brivane_dtls_session* session_create(const brivane_dtls_certificate* trusted_certificate,
                                     const brivane_dtls_certificate* certificate,
                                     const brivane_dtls_private_key* private_key, uint32_t kind) {
    // A client passes only trusted_certificate, a listening session only its certificate and key;
    // the unused ones are null.
    SSL_CTX* context = brivane_dtls_context_create(trusted_certificate, certificate, private_key);
    if (!context) {
        return nullptr;
    }
    SSL* ssl = brivane_dtls_ssl_create(context);
    if (!ssl) {
        SSL_CTX_free(context);
        return nullptr;
    }
    brivane_dtls_session* session = static_cast<brivane_dtls_session*>(brivane_alloc(sizeof(brivane_dtls_session)));
    if (!session) {
        // The SSL object holds its own reference to the context, so both have to be released here.
        SSL_free(ssl);
        SSL_CTX_free(context);
        return nullptr;
    }
    // Zero also means that no cookie secret has been drawn and no packet accepted.
    memset(session, 0, sizeof(*session));
    // The same value that brivane_dtls_ssl_create gave to OpenSSL, so the session and its SSL
    // object agree from the start.
    session->mtu = BRIVANE_DTLS_DEFAULT_MTU;
    session->ssl = ssl;
    session->ssl_context = context;
    session->kind = kind;
    // Has to be set before any handshake step, because the cookie callbacks reach the session only
    // this way.
    SSL_set_ex_data(ssl, 0, session);
    return session;
}

}  // namespace

brivane_dtls_session* brivane_dtls_session_create_client(const brivane_dtls_certificate* trusted_certificate) {
    // The missing certificate is reported but does not stop the connection: the context is then
    // built without peer verification.
    if (!has_certificate(trusted_certificate)) {
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE,
                    "**SECURITY VULNERABILITY** No trusted certificate specified. Server identity will not be "
                    "validated. **SECURITY VULNERABILITY**");
    }
    brivane_dtls_session* session =
        session_create(trusted_certificate, nullptr, nullptr, BRIVANE_DTLS_SESSION_KIND_CLIENT);
    if (session) {
        // Fixes this side as the one that speaks first; SSL_do_handshake fails on an object that
        // has no side.
        SSL_set_connect_state(session->ssl);
    }
    return session;
}

brivane_dtls_session* brivane_dtls_session_create_listening(const brivane_dtls_certificate* certificate,
                                                            const brivane_dtls_private_key* private_key) {
    brivane_dtls_session* session = session_create(nullptr, certificate, private_key, BRIVANE_DTLS_SESSION_KIND_LISTENING);
    if (session) {
        // The option is set on this SSL object, not on the context, so sessions accepted later do
        // not ask for a cookie again.
        SSL_set_options(session->ssl, SSL_OP_COOKIE_EXCHANGE);
    }
    return session;
}

brivane_dtls_session* brivane_dtls_session_accept(const brivane_dtls_session* listening) {
    if (!listening || listening->kind != BRIVANE_DTLS_SESSION_KIND_LISTENING) {
        return nullptr;
    }
    brivane_dtls_session* session = static_cast<brivane_dtls_session*>(brivane_alloc(sizeof(brivane_dtls_session)));
    if (!session) {
        return nullptr;
    }
    memset(session, 0, sizeof(*session));
    session->mtu = listening->mtu;
    // Borrowed without a reference of its own; the SSL object made below takes one and keeps the
    // context alive.
    session->ssl_context = listening->ssl_context;
    session->kind = BRIVANE_DTLS_SESSION_KIND_ACCEPTED;
    session->ssl = brivane_dtls_ssl_create(session->ssl_context);
    if (!session->ssl) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to create new SSL session");
        // The context is left alone here: it still belongs to the listening session.
        brivane_free(session);
        return nullptr;
    }
    SSL_set_ex_data(session->ssl, 0, session);
    // brivane_dtls_ssl_create has set the default, which is replaced by the size configured on the
    // listening session.
    SSL_set_mtu(session->ssl, session->mtu);
    // The handshake starts when the caller feeds this session the client's datagram or updates it.
    SSL_set_accept_state(session->ssl);
    return session;
}

void brivane_dtls_session_destroy(brivane_dtls_session* session) {
    if (!session) {
        return;
    }
    // Frees the BIO chain and the filter's state with it.
    SSL_free(session->ssl);
    // The context is reference counted: accepted sessions keep it alive past their listening one.
    if (session->kind != BRIVANE_DTLS_SESSION_KIND_ACCEPTED) {
        // Gives back the reference that session_create got with the context. An accepted session
        // never had one, and releasing it there would take it from the listening session.
        SSL_CTX_free(session->ssl_context);
    }
    // Wiped before the memory returns to the allocator, so the keys do not linger there.
    brivane_dtls_cookie_secrets_clear(&session->cookie_secrets);
    brivane_free(session);
}

void brivane_dtls_session_set_mtu(brivane_dtls_session* session, uint32_t mtu) {
    if (!session || !session->ssl) {
        return;
    }
    // Kept on the session as well, because brivane_dtls_session_accept copies it from the
    // listening one.
    session->mtu = mtu;
    SSL_set_mtu(session->ssl, mtu);
}

int brivane_dtls_session_is_handshake_complete(const brivane_dtls_session* session) {
    if (!session || !session->ssl) {
        return 0;
    }
    return SSL_is_init_finished(session->ssl) ? 1 : 0;
}

int brivane_dtls_session_update(brivane_dtls_session* session) {
    // Having nothing to do counts as success, so a caller can update its sessions in one loop
    // without sorting them; this includes null.
    if (!session || session->kind == BRIVANE_DTLS_SESSION_KIND_LISTENING || !session->ssl ||
        SSL_is_init_finished(session->ssl)) {
        return 1;
    }
    // On a new client session this produces the first flight, even though nothing has been
    // received.
    if (!handshake_step(session)) {
        return 0;
    }
    timeval remaining;
    memset(&remaining, 0, sizeof(remaining));
    // Returns 1 only while a flight waits for its answer. The remaining time is zero once the wait
    // is over, so both parts have to be used up.
    if (DTLSv1_get_timeout(session->ssl, &remaining) == 1 && remaining.tv_sec <= 0 && remaining.tv_usec <= 0) {
        clear_errors();
        // Sends the last flight again and starts the longer wait; a negative result means that
        // OpenSSL has given up after too many tries.
        if (DTLSv1_handle_timeout(session->ssl) < 0) {
            brivane_dtls_log_openssl_error();
            brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "DTLS handshake timed out");
            return 0;
        }
        brivane_log(BRIVANE_LOG_LEVEL_WARN, BRIVANE_LOG_SOURCE_BRIVANE, "DTLS handshake timed out. Retrying...");
    }
    return 1;
}

int brivane_dtls_session_receive_packet_associated(brivane_dtls_session* session, const uint8_t* data,
                                                   uint32_t bytes, uint8_t* output, uint32_t* size) {
    if (!session || !session->ssl || !data || !output || !size) {
        return 0;
    }
    // `size` brings in the room in `output` and carries out the bytes received. Clearing it first
    // means that each later return without data reports 0.
    const uint32_t capacity = *size;
    *size = 0;
    session->last_packet_accepted = false;
    // A listening session is refused before its read BIO is touched: nothing would ever drain it.
    if (session->kind == BRIVANE_DTLS_SESSION_KIND_LISTENING) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "The specified DTLS session must be non-listening DTLS session");
        return 0;
    }
    // BIO_write takes an int, and a larger count would turn negative in the cast.
    if (bytes > static_cast<uint32_t>(INT_MAX)) {
        log_write_failure(0, INT_MAX);
        return 0;
    }
    // Discarded like any forged record, but before OpenSSL could take it as fatal.
    if (!datagram_is_plausible(session, data, bytes)) {
        // Success with size 0 and last_packet_accepted still false: the caller drops the packet
        // and the session lives on.
        return 1;
    }
    clear_errors();
    const int written = BIO_write(SSL_get_rbio(session->ssl), data, static_cast<int>(bytes));
    if (written != static_cast<int>(bytes)) {
        log_write_failure(written, static_cast<int>(bytes));
        return 0;
    }
    if (!SSL_is_init_finished(session->ssl)) {
        // The state is compared because a handshake step succeeds even when it only waits. A
        // repeated or meaningless datagram leaves it unchanged and is not counted as accepted.
        const OSSL_HANDSHAKE_STATE before = SSL_get_state(session->ssl);
        if (!handshake_step(session)) {
            return 0;
        }
        if (!SSL_is_init_finished(session->ssl)) {
            session->last_packet_accepted = SSL_get_state(session->ssl) != before;
            return 1;
        }
        // This datagram completed the handshake. The code goes on to read, because application
        // data may have come along with it.
        session->last_packet_accepted = true;
        clear_errors();
    }
    // The queue was emptied before the write, which succeeded, or after the handshake step.
    const int read = SSL_read(session->ssl, output, capacity > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity));
    // Decrypted data proves that the record was authentic, so this packet counts as coming from
    // the peer.
    if (read > 0) {
        *size = static_cast<uint32_t>(read);
        session->last_packet_accepted = true;
        return 1;
    }
    // Nothing to hand out: the record was discarded or carried no application data. That is
    // success with size 0.
    if (SSL_get_error(session->ssl, read) == SSL_ERROR_WANT_READ) {
        return 1;
    }
    // Other results end the session for the caller, including the peer's orderly close, for which
    // the error queue may be empty.
    brivane_dtls_log_openssl_error();
    brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "SSL read failed");
    return 0;
}

int brivane_dtls_session_last_packet_accepted(const brivane_dtls_session* session) {
    return session && session->last_packet_accepted ? 1 : 0;
}

int brivane_dtls_session_outgoing_packet_enqueue(brivane_dtls_session* session, const uint8_t* data, uint32_t bytes) {
    if (!session || !session->ssl) {
        return 0;
    }
    // Before the handshake is complete the packet is dropped, not queued, and still answered with
    // 1; the same goes for an empty packet.
    if (!SSL_is_init_finished(session->ssl) || bytes == 0) {
        return 1;
    }
    if (!data || bytes > static_cast<uint32_t>(INT_MAX)) {
        log_write_failure(0, bytes > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes));
        return 0;
    }
    clear_errors();
    // Encrypts into one record, which passes the filter and takes one slot of the ring. A full
    // ring shows up here as a failed write.
    const int written = SSL_write(session->ssl, data, static_cast<int>(bytes));
    if (written == static_cast<int>(bytes)) {
        return 1;
    }
    log_write_failure(written, static_cast<int>(bytes));
    return 0;
}

int brivane_dtls_session_outgoing_packet_dequeue(brivane_dtls_session* session, uint8_t* buffer, uint32_t* size) {
    if (!session || !session->ssl || !buffer || !size) {
        return 0;
    }
    // One datagram leaves per call. The caller repeats until it gets 1 with size 0, which means
    // that nothing is waiting; handshake flights come out this way too.
    const uint32_t capacity = *size;
    *size = 0;
    BIO* filter = SSL_get_wbio(session->ssl);
    // Ask once per datagram: the answer takes the size out of the ring, so its bytes must be read
    // or discarded before the next call.
    const long pending = BIO_ctrl(filter, BIO_CTRL_PENDING, 0, nullptr);
    if (pending <= 0) {
        return 1;
    }
    // Reading goes round the filter, which has no read function.
    BIO* memory = BIO_next(filter);
    if (static_cast<uint64_t>(pending) > capacity) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to dequeue outgoing packet because provided buffer (%d bytes) is too small for packet (%d "
                    "bytes)",
                    static_cast<int>(capacity), static_cast<int>(pending));
        // Its size has left the ring, so its bytes must leave too, or they would open the next datagram.
        discard_bytes(memory, static_cast<int>(pending));
        return 0;
    }
    clear_errors();
    // The exact count restores the boundary. With sizes 100 and 40 in the ring, the stream of 140
    // bytes comes out as 100 and then 40.
    const int read = BIO_read(memory, buffer, static_cast<int>(pending));
    if (read != pending) {
        brivane_dtls_log_openssl_error();
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Failed to read from BIO");
        return 0;
    }
    *size = static_cast<uint32_t>(pending);
    return 1;
}

// ------------------------------------------------------------------------------------------------
// Cookie secrets

namespace {

uint32_t cookie_hmac(const uint8_t* secret, const uint8_t* data, uint64_t bytes,
                     uint8_t hmac[BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE]) {
    static_assert(BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE >= EVP_MAX_MD_SIZE, "room for any HMAC");
    // Gives HMAC a valid address when `data` is null. `bytes` must be 0 in that case, since there
    // is just this one byte behind it.
    static const uint8_t kNoData = 0;
    unsigned int length = 0;
    // The length comes from the digest and not from the data: 32 for SHA-256.
    if (!HMAC(EVP_sha256(), secret, BRIVANE_DTLS_COOKIE_SECRET_LENGTH, data ? data : &kNoData,
              static_cast<size_t>(bytes), hmac, &length)) {
        return 0;
    }
    return length;
}

}  // namespace

int brivane_dtls_cookie_secrets_rotate(brivane_dtls_cookie_secrets* secrets, uint64_t now) {
    BRIVANE_CHECK(secrets, 0);
    // A clock reading before the last draw counts as age 0 instead of wrapping to a huge one.
    const uint64_t age = now > secrets->time ? now - secrets->time : 0;
    // Without the drawn flag a clock that starts near 0 would make an undrawn pair look young.
    if (secrets->drawn && age < BRIVANE_DTLS_COOKIE_SECRET_LIFETIME_MICROSECONDS) {
        return 1;
    }
    uint8_t fresh[BRIVANE_DTLS_COOKIE_SECRET_LENGTH];
    // Drawn into a local buffer first, so a failure leaves the old pair untouched.
    if (RAND_bytes(fresh, sizeof(fresh)) != 1) {
        brivane_dtls_log_openssl_error();
        return 0;
    }
    // The order matters: current moves to previous before it is overwritten. The first draw fills
    // both with the same secret, so verification never works with a slot that was not drawn.
    memcpy(secrets->previous, secrets->drawn ? secrets->current : fresh, sizeof(fresh));
    memcpy(secrets->current, fresh, sizeof(fresh));
    OPENSSL_cleanse(fresh, sizeof(fresh));
    // Restarts the lifetime. As rotation happens only when a cookie is made, an older pair stays
    // in use for as long as nobody asks for one.
    secrets->time = now;
    secrets->drawn = true;
    return 1;
}

uint32_t brivane_dtls_cookie_secrets_sign(const brivane_dtls_cookie_secrets* secrets, const uint8_t* data,
                                          uint64_t bytes, uint8_t hmac[BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE]) {
    BRIVANE_CHECK(secrets, 0);
    // Signs with the newest secret only, which gives the cookie the longest time before its secret
    // is retired. 0 means that nothing was drawn or the HMAC failed.
    return secrets->drawn ? cookie_hmac(secrets->current, data, bytes, hmac) : 0;
}

int brivane_dtls_cookie_secrets_verify(const brivane_dtls_cookie_secrets* secrets, const uint8_t* data,
                                       uint64_t bytes, const uint8_t* cookie, uint32_t cookie_length) {
    BRIVANE_CHECK(secrets, 0);
    if (!secrets->drawn || !cookie) {
        return 0;
    }
    // A cookie made just before a rotation still verifies through the previous secret; after a
    // second rotation it no longer does.
    const uint8_t* const candidates[] = {secrets->current, secrets->previous};
    for (const uint8_t* secret : candidates) {
        uint8_t hmac[BRIVANE_DTLS_COOKIE_MAX_HMAC_SIZE];
        const uint32_t length = cookie_hmac(secret, data, bytes, hmac);
        // The lengths are compared first, so the comparison cannot read past the cookie.
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        if (length > 0 && length == cookie_length && CRYPTO_memcmp(hmac, cookie, length) == 0) {
            return 1;
        }
    }
    return 0;
}

void brivane_dtls_cookie_secrets_clear(brivane_dtls_cookie_secrets* secrets) {
    BRIVANE_CHECK(secrets, );
    // Unlike a plain memset before a free, this call is not dropped by the optimiser.
    OPENSSL_cleanse(secrets, sizeof(*secrets));
    // Signing and verifying refuse from here until a rotation draws a new pair.
    secrets->drawn = false;
}
