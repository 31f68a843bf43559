// Authentication token validation on arbitrary text. The first byte is a switch: bit 0 re-signs the
// text before its last "|" with the right HMAC, so inputs get past the signature to the session,
// expiry and user checks; bit 1 lets slot 3 hold the user "alice".
#include "brivane_platform.h"
#include "brivane_transport_dtls.h"
#include "fuzz_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

brivane_transport_dtls* transport() {
    static brivane_transport_dtls* instance = [] {
        brivane_init();
        brivane_set_assert_function(brivane_fuzz::abort_on_assert);
        brivane_set_log_level(BRIVANE_LOG_LEVEL_NONE);
        brivane_platform_set_manual_time(1, 1700000000);
        brivane_transport_dtls* t = static_cast<brivane_transport_dtls*>(calloc(1, sizeof(brivane_transport_dtls)));
        for (int i = 0; i < 32; ++i) {
            t->token_secret[i] = static_cast<uint8_t>(0xa0 + i);
        }
        strcpy(t->session_id, "match-7");
        return t;
    }();
    return instance;
}

std::string resign(const brivane_transport_dtls* t, const std::string& text) {
    const size_t bar = text.rfind('|');
    if (bar == std::string::npos) {
        return text;
    }
    uint8_t hmac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), t->token_secret, 32, reinterpret_cast<const uint8_t*>(text.data()), bar, hmac, &length);
    std::string signed_text = text.substr(0, bar + 1);
    for (unsigned int i = 0; i < length; ++i) {
        char digits[3];
        snprintf(digits, sizeof(digits), "%02x", hmac[i]);
        signed_text += digits;
    }
    return signed_text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    brivane_transport_dtls* t = transport();
    const uint8_t flags = data[0];
    // The hello carries at most 256 bytes of token, terminated.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1 > 255 ? 255 : size - 1);
    text = text.c_str();
    if (flags & 1) {
        text = resign(t, text);
    }
    t->client_states[3] = (flags & 2) ? BRIVANE_TRANSPORT_DTLS_STATE_CONNECTED : BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED;
    strcpy(t->client_user_ids[3], "alice");
    char user_id[BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE];
    const int valid = brivane_transport_dtls_token_validate(t, text.c_str(), (flags & 4) ? 3 : 256, user_id);
    if (valid && strlen(user_id) >= BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE) {
        abort();
    }
    return 0;
}
