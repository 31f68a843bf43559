// DTLS sessions over OpenSSL, and the process-wide OpenSSL set-up.
#include "brivane_dtls.h"

#include "brivane_log.h"

#include <openssl/crypto.h>

namespace {

void* dtls_malloc(size_t size, const char* file, int line) {
    if (size == 0) {
        return nullptr;
    }
    return brivane_alloc(size);
}

void* dtls_realloc(void* pointer, size_t size, const char* file, int line) { return brivane_realloc(pointer, size); }

// OpenSSL frees NULL often; hook(NULL, 0) would allocate under realloc semantics.
void dtls_free(void* pointer, const char* file, int line) {
    if (!pointer) {
        return;
    }
    brivane_free(pointer);
}

}  // namespace

void brivane_dtls_init() {
    // Fails once OpenSSL has allocated anything (another user in the process came first); ignored.
    (void)CRYPTO_set_mem_functions(dtls_malloc, dtls_realloc, dtls_free);
}

void brivane_dtls_shutdown() {}
