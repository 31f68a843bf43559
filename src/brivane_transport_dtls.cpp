// The DTLS transport over UDP and its authentication tokens.
//
// Authentication token, terminated text of at most 256 bytes:
//
//   user ID | session ID | expiry | HMAC
//
//   user ID, session ID  0 to 63 characters each, neither "|" nor the zero byte
//   expiry               decimal digits, wall-clock seconds since 1970 after which the token is refused;
//                        empty counts as 0; more than 64 bits is malformed
//   HMAC                 64 hexadecimal digits (written lower case, read in either case): the 32 bytes
//                        of HMAC-SHA256, keyed with the 32-byte token secret, over the text before the
//                        last "|", high digit of each byte first
#include "brivane_transport_dtls.h"

#include "brivane_log.h"
#include "brivane_platform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdio.h>
#include <string.h>

namespace {

const char kHexDigits[] = "0123456789abcdef";

// Every refusal of validation names its reason at VERBOSE only.
int reject_token(const char* reason) {
    brivane_log(BRIVANE_LOG_LEVEL_VERBOSE, BRIVANE_LOG_SOURCE_BRIVANE, "Rejecting authentication token because %s",
                reason);
    return 0;
}

// Reads one ID field up to its "|" into `field` (64 bytes); on success `*cursor` is past the "|".
// 0 for a text that ends first, -1 for a 64th character.
int read_token_field(const char** cursor, char* field) {
    const char* p = *cursor;
    uint32_t length = 0;
    while (*p != '|') {
        if (*p == '\0') {
            return 0;
        }
        if (length == BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE - 1) {
            return -1;
        }
        field[length++] = *p++;
    }
    field[length] = '\0';
    *cursor = p + 1;
    return 1;
}

int token_hmac(const brivane_transport_dtls* transport, const char* text, size_t length, uint8_t* output) {
    unsigned int hmac_length = 0;
    if (!HMAC(EVP_sha256(), transport->token_secret, BRIVANE_TRANSPORT_DTLS_TOKEN_SECRET_LENGTH,
              reinterpret_cast<const unsigned char*>(text), length, output, &hmac_length)) {
        brivane_dtls_log_openssl_error();
        return 0;
    }
    return static_cast<int>(hmac_length);
}

}  // namespace

int brivane_transport_dtls_token_generate(const brivane_transport_dtls* transport, const char* user_id,
                                          const char* session_id, int32_t lifetime_seconds, char* output) {
    BRIVANE_CHECK(transport, 0);
    BRIVANE_CHECK(user_id, 0);
    BRIVANE_CHECK(session_id, 0);
    BRIVANE_CHECK(output, 0);
    if (strnlen(user_id, BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE) >= BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because user ID is too long");
        return 0;
    }
    if (strnlen(session_id, BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE) >= BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because session ID is too long");
        return 0;
    }
    // A "|" inside a field would move the fields: the token would name another user or session.
    if (strchr(user_id, '|')) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because user ID contains the separator '|'");
        return 0;
    }
    if (strchr(session_id, '|')) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE,
                    "Failed to generate token because session ID contains the separator '|'");
        return 0;
    }
    const int64_t now = brivane_platform_time();
    int64_t expiry = now + (lifetime_seconds > 0 ? lifetime_seconds : 0);
    if (expiry < 0) {
        expiry = 0;
    }
    char text[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
    const int printed = snprintf(text, sizeof(text), "%s|%s|%llu", user_id, session_id,
                                 static_cast<unsigned long long>(expiry));
    uint8_t hmac[EVP_MAX_MD_SIZE];
    const int hmac_len = printed > 0 ? token_hmac(transport, text, static_cast<size_t>(printed), hmac) : 0;
    if (hmac_len != static_cast<int>(BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH)) {
        BRIVANE_ASSERT(hmac_len == BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH);
        return 0;
    }
    // 63 + 1 + 63 + 1 + 20 characters at most, so the HMAC always fits.
    size_t length = static_cast<size_t>(printed);
    text[length++] = '|';
    for (int i = 0; i < hmac_len; ++i) {
        text[length++] = kHexDigits[hmac[i] >> 4];
        text[length++] = kHexDigits[hmac[i] & 15];
    }
    text[length++] = '\0';
    const size_t token_len = length;
    BRIVANE_ASSERT(token_len >= BRIVANE_TRANSPORT_DTLS_TOKEN_MIN_LENGTH);
    BRIVANE_ASSERT(token_len <= BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH);
    memcpy(output, text, token_len);
    return 1;
}

int brivane_transport_dtls_token_validate(const brivane_transport_dtls* transport, const char* token, int32_t slot,
                                          char* user_id) {
    BRIVANE_CHECK(transport, 0);
    BRIVANE_CHECK(token, 0);
    BRIVANE_CHECK(user_id, 0);
    memset(user_id, 0, BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE);
    const char* cursor = token;
    if (*cursor == '\0') {
        return reject_token("it is malformed");
    }
    int field = read_token_field(&cursor, user_id);
    if (field == 0) {
        return reject_token("it is malformed");
    }
    if (field < 0) {
        return reject_token("user ID is too long");
    }
    if (*cursor == '\0') {
        return reject_token("it is malformed");
    }
    char session_id[BRIVANE_TRANSPORT_DTLS_SESSION_ID_SIZE];
    field = read_token_field(&cursor, session_id);
    if (field == 0) {
        return reject_token("it is malformed");
    }
    if (field < 0) {
        return reject_token("session ID is too long");
    }
    if (*cursor == '\0') {
        return reject_token("it is malformed");
    }
    uint64_t expiry = 0;
    while (*cursor != '|') {
        if (*cursor == '\0') {
            return reject_token("it is malformed");
        }
        if (*cursor < '0' || *cursor > '9') {
            return reject_token("the expiration contains a non-digit character");
        }
        const uint64_t digit = static_cast<uint64_t>(*cursor - '0');
        if (expiry > (UINT64_MAX - digit) / 10) {
            return reject_token("it is malformed");
        }
        expiry = expiry * 10 + digit;
        ++cursor;
    }
    const size_t signed_length = static_cast<size_t>(cursor - token);
    ++cursor;
    uint8_t parsed_hmac[BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH];
    for (uint32_t i = 0; i < BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH; ++i) {
        const int high = OPENSSL_hexchar2int(static_cast<unsigned char>(cursor[0]));
        const int low = high < 0 ? -1 : OPENSSL_hexchar2int(static_cast<unsigned char>(cursor[1]));
        if (high < 0 || low < 0) {
            return reject_token("the HMAC is malformed");
        }
        parsed_hmac[i] = static_cast<uint8_t>(high << 4 | low);
        cursor += 2;
    }
    if (*cursor != '\0') {
        return reject_token("the HMAC is too long");
    }
    uint8_t calculated_hmac[EVP_MAX_MD_SIZE];
    const int calculated_hmac_len = token_hmac(transport, token, signed_length, calculated_hmac);
    if (calculated_hmac_len != static_cast<int>(BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH)) {
        BRIVANE_ASSERT(calculated_hmac_len == BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH);
        return 0;
    }
    if (CRYPTO_memcmp(calculated_hmac, parsed_hmac, BRIVANE_TRANSPORT_DTLS_TOKEN_HMAC_LENGTH) != 0) {
        return reject_token("the HMAC is incorrect");
    }
    if (strcmp(session_id, transport->session_id) != 0) {
        return reject_token("the session ID does not match");
    }
    const int64_t now = brivane_platform_time();
    if (now > 0 && expiry < static_cast<uint64_t>(now)) {
        return reject_token("it has expired");
    }
    for (int32_t i = 0; i < BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS; ++i) {
        if (i != slot && transport->client_states[i] != BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED &&
            strcmp(transport->client_user_ids[i], user_id) == 0) {
            return reject_token("the user ID is already communicating with the server");
        }
    }
    return 1;
}
