/*
 * Checks how authentication tokens are generated and validated, using a transport record that is
 * filled in by hand and never started. A token is a user ID, a session ID and an expiry joined by
 * '|', followed by a hex HMAC of that text keyed with the record's secret. The fixture fixes the
 * clock, the secret and the session ID, so the expected strings stay the same on each run. Tests
 * take a token from the library or sign one themselves, pass it to the validator, and judge the
 * result, the captured log and the user ID written back.
 */
#include "brivane_log.h"
#include "brivane_platform.h"
#include "brivane_transport_dtls.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

using brivane_test::LogCapture;

namespace {

// The literal expiries in the tests hang on this value: a lifetime of 60 gives 1700000060, and
// 1699999999 is one second past. Changing it means changing those strings and the precomputed
// HMACs.
constexpr int64_t kNow = 1700000000;

// The record comes from calloc, so it has to go back through free and not delete.
struct FreeDeleter {
    void operator()(brivane_transport_dtls* transport) const { free(transport); }
};

// A bare transport record: tokens read only its secret, session ID and slots.
class Token : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(brivane_init(), 1);
        brivane_platform_set_manual_time(1, kNow);
        // Zeroed memory leaves each client slot in a state that does not count as live, so an
        // empty user ID does not collide with the empty names in the slots.
        transport.reset(static_cast<brivane_transport_dtls*>(calloc(1, sizeof(brivane_transport_dtls))));
        for (int i = 0; i < 32; ++i) {
            transport->token_secret[i] = static_cast<uint8_t>(i + 1);
        }
        strcpy(transport->session_id, "match-7");
    }
    void TearDown() override {
        brivane_platform_set_manual_time(0, 0);
        brivane_shutdown();
    }

    // Signs any text as the token format does, so malformed fields can still carry a valid HMAC.
    std::string sign(const std::string& text) const {
        // The HMAC covers the text without the '|' that precedes the digest. SHA-256 gives 32
        // bytes, so the token grows by the separator and 64 lower-case hex digits.
        uint8_t hmac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), transport->token_secret, 32, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
             hmac, &length);
        std::string token = text + "|";
        for (unsigned int i = 0; i < length; ++i) {
            // Two hex digits and the terminating NUL that snprintf writes.
            char digits[3];
            snprintf(digits, sizeof(digits), "%02x", hmac[i]);
            token += digits;
        }
        return token;
    }

    // The default slot equals the number of clients, which is no index below that number, so no
    // live slot is excused from the duplicate check. The accepted user ID lands in the fixture's
    // buffer for the test to read.
    int validate(const std::string& token, int32_t slot = BRIVANE_TRANSPORT_DTLS_MAX_CLIENTS) {
        return brivane_transport_dtls_token_validate(transport.get(), token.c_str(), slot, user_id);
    }

    std::unique_ptr<brivane_transport_dtls, FreeDeleter> transport;
    char user_id[BRIVANE_TRANSPORT_DTLS_USER_ID_SIZE];
};

std::string upper(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the step through unsigned char.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

TEST_F(Token, GeneratedTokenHasTheExactFormat) {
    char token[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
    ASSERT_EQ(brivane_transport_dtls_token_generate(transport.get(), "alice", "match-7", 60, token), 1);
    // Computed independently of the library.
    EXPECT_STREQ(token, "alice|match-7|1700000060|6e3750af57998f8ca6ed6c544e4463f84c9d05908c356341b04020c23766a198");
    EXPECT_EQ(validate(token), 1);
    EXPECT_STREQ(user_id, "alice");

    // Empty IDs, zero secret, and a negative lifetime that counts as none.
    memset(transport->token_secret, 0, 32);
    transport->session_id[0] = '\0';
    // The lifetime of -5 is taken as 0, so the expiry is 1700000000 and not 1699999995.
    ASSERT_EQ(brivane_transport_dtls_token_generate(transport.get(), "", "", -5, token), 1);
    EXPECT_STREQ(token, "||1700000000|e6fc13118c19a3515dde2a93e27652cc44a5fda655c451c539d793b32f1ad1d6");
    EXPECT_EQ(validate(token), 1);
    // The expiry second itself is still valid; one second later the same token is refused.
    brivane_platform_set_manual_time(1, kNow + 1);
    EXPECT_EQ(validate(token), 0);

    // The longest generated token: two 63-character IDs and a 20-digit expiry would be 214 bytes.
    const std::string id(63, 'u');
    // The largest lifetime gives 1700000000 + 2147483647 = 3847483647, which still has 10 digits
    // because the sum is not cut to 32 bits.
    ASSERT_EQ(brivane_transport_dtls_token_generate(transport.get(), id.c_str(), id.c_str(), 0x7fffffff, token), 1);
    EXPECT_EQ(strlen(token), 63u + 1 + 63 + 1 + 10 + 1 + 64);
}

TEST_F(Token, GenerationRefusesFieldsThatWouldNotParseBack) {
    struct Case {
        std::string user_id;
        std::string session_id;
        const char* message;
    };
    // 64 characters is the first length over the limit of 63. A separator inside an ID would shift
    // the fields: user "eve|match-7" with session "s" would read back as user "eve" in session
    // "match-7".
    const Case cases[] = {
        {std::string(64, 'u'), "s", "Failed to generate token because user ID is too long"},
        {"u", std::string(64, 's'), "Failed to generate token because session ID is too long"},
        {"eve|match-7", "s", "Failed to generate token because user ID contains the separator '|'"},
        {"eve", "a|b", "Failed to generate token because session ID contains the separator '|'"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The marker text shows that a refused call leaves the caller's buffer as it was.
        char token[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH] = "untouched";
        EXPECT_EQ(brivane_transport_dtls_token_generate(transport.get(), c.user_id.c_str(), c.session_id.c_str(), 60,
                                                        token),
                  0)
            << c.message;
        EXPECT_EQ(LogCapture::count(c.message), 1) << c.message;
        EXPECT_STREQ(token, "untouched");
    }
}

TEST_F(Token, ValidationChecksInOrderAndNamesTheFault) {
    // The text is 5 + 1 + 7 + 1 + 10 = 24 characters and the separator makes 25, so only the 64
    // hex digits remain. Rows below attach them to other text to get a well-formed but wrong HMAC.
    const std::string hmac = sign("alice|match-7|1700000060").substr(25);
    const std::string id63(63, 'i');
    const std::string id64(64, 'i');
    // The reason is only the tail of the log line; the loop puts the common beginning in front of
    // it.
    struct Case {
        std::string token;
        const char* reason;  // nullptr: valid
    };
    // Rows follow the token from left to right. The upper-case row restores the first 13
    // characters, "alice|match-7", so only the hex digits differ in case, and those are accepted.
    // 18446744073709551615 is the largest 64-bit value and passes, while one more would wrap to 0.
    // The row that alters the last digit picks '1' or '0' by what is there, so it differs whatever
    // the HMAC is.
    const Case cases[] = {
        {sign("alice|match-7|1700000060"), nullptr},
        {upper(sign("alice|match-7|1700000060")).replace(0, 13, "alice|match-7"), nullptr},
        {"", "it is malformed"},
        {"alice", "it is malformed"},
        {id64 + "|match-7|1|" + hmac, "user ID is too long"},
        {sign(id63 + "|match-7|1700000060"), nullptr},
        {"alice|", "it is malformed"},
        {"alice|match-7", "it is malformed"},
        {"alice|" + id64 + "|1|" + hmac, "session ID is too long"},
        {"alice|match-7|", "it is malformed"},
        {"alice|match-7|17x|" + hmac, "the expiration contains a non-digit character"},
        {"alice|match-7|1700000060", "it is malformed"},
        // Past 64 bits the expiry would wrap to a small number: malformed, however it is signed.
        {sign("alice|match-7|18446744073709551616"), "it is malformed"},
        {sign("alice|match-7|99999999999999999999999"), "it is malformed"},
        {sign("alice|match-7|18446744073709551615"), nullptr},
        {sign("alice|match-7|0001700000060"), nullptr},
        {"alice|match-7|1700000060|" + hmac.substr(0, 63), "the HMAC is malformed"},
        {"alice|match-7|1700000060|" + hmac + "0", "the HMAC is too long"},
        {"alice|match-7|1700000060|" + hmac.substr(0, 10) + "g" + hmac.substr(11), "the HMAC is malformed"},
        {"alice|match-7|1700000060|" + hmac.substr(0, 63) + (hmac[63] == '0' ? "1" : "0"), "the HMAC is incorrect"},
        {"alice|match-7|1700000061|" + hmac, "the HMAC is incorrect"},
        {sign("alice|match-8|1700000060"), "the session ID does not match"},
        {sign("alice||1700000060"), "the session ID does not match"},
        {sign("alice|match-7|1700000000"), nullptr},  // expires this very second
        {sign("alice|match-7|1699999999"), "it has expired"},
        {sign("alice|match-7|"), "it has expired"},  // empty expiry reads as 0
        {sign("|match-7|1700000060"), nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(validate(c.token), c.reason ? 0 : 1) << c.token;
        if (c.reason) {
            // Stops the test here if no line was logged, since the next checks read the first one.
            ASSERT_EQ(LogCapture::lines().size(), 1u) << c.token;
            EXPECT_EQ(LogCapture::lines()[0].level, BRIVANE_LOG_LEVEL_VERBOSE);
            EXPECT_EQ(LogCapture::lines()[0].text, std::string("Rejecting authentication token because ") + c.reason)
                << c.token;
        } else {
            EXPECT_TRUE(LogCapture::lines().empty()) << c.token;
        }
    }
}

TEST_F(Token, DifferentSecretIsAnIncorrectHmac) {
    char token[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
    ASSERT_EQ(brivane_transport_dtls_token_generate(transport.get(), "alice", "match-7", 60, token), 1);
    // Flips the lowest bit of the last secret byte, 32 to 33, so the check also shows that the key
    // is used to its end.
    transport->token_secret[31] ^= 1;
    LogCapture log;
    EXPECT_EQ(validate(token), 0);
    EXPECT_EQ(LogCapture::count("Rejecting authentication token because the HMAC is incorrect"), 1);
}

TEST_F(Token, UserIdMayBeLiveInOnlyOneSlot) {
    const std::string token = sign("alice|match-7|1700000060");
    // A slot that is still connecting already holds its user ID against others.
    transport->client_states[7] = BRIVANE_TRANSPORT_DTLS_STATE_CONNECTING;
    strcpy(transport->client_user_ids[7], "alice");
    LogCapture log;
    EXPECT_EQ(validate(token), 0);
    EXPECT_EQ(validate(token, 3), 0);
    EXPECT_EQ(LogCapture::count("Rejecting authentication token because the user ID is already communicating with "
                                "the server"),
              2);
    // The sender's own slot does not count, nor does a free slot that still holds the name.
    EXPECT_EQ(validate(token, 7), 1);
    transport->client_states[7] = BRIVANE_TRANSPORT_DTLS_STATE_DISCONNECTED;
    EXPECT_EQ(validate(token), 1);
    EXPECT_EQ(validate(sign("bob|match-7|1700000060")), 1);
}

// Memory running out inside OpenSSL's HMAC is a failure to report, never a misuse for the
// assertion hook (a game's hook may end the process).
TEST_F(Token, RunningOutOfMemoryFailsWithAMessage) {
    char token[BRIVANE_TRANSPORT_DTLS_TOKEN_MAX_LENGTH];
    ASSERT_EQ(brivane_transport_dtls_token_generate(transport.get(), "alice", "match-7", 60, token), 1);
    // The first case writes into the token buffer, so validation needs its own copy of a good
    // token.
    const std::string valid = token;
    struct Case {
        std::function<int()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { return brivane_transport_dtls_token_generate(transport.get(), "alice", "match-7", 60, token); },
         "Failed to generate token because its HMAC could not be computed"},
        {[&] { return validate(valid); }, "Failed to validate authentication token because its HMAC could not be computed"},
    };
    {
        // The log's text buffer grows to the longest line yet; a running game's is long enough.
        LogCapture warm;
        // Growing the buffer here, before allocations are made to fail, keeps a failed growth from
        // being mixed up with the failures under test.
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "%s", std::string(1100, 'w').c_str());
    }
    brivane_test::AssertCapture asserts;
    for (const Case& c : cases) {
        int failures = 0;
        // Each round lets one more allocation succeed, which moves the failure through the call
        // one allocation at a time until the call gets through. The bound of 1000 ends the loop if
        // it never does.
        for (int64_t allowed = 0; allowed < 1000; ++allowed) {
            LogCapture log;
            int result = 0;
            {
                // The inner scope removes the failing allocator before the log is examined.
                brivane_test::CountingAllocator allocator;
                brivane_test::CountingAllocator::fail_after(allowed);
                result = c.call();
            }
            if (result) {
                break;
            }
            failures++;
            EXPECT_EQ(LogCapture::count(c.message), 1) << c.message << " at " << allowed;
        }
        // Without a single failure the call would have made no allocation through the hook, and
        // the loop would have tested nothing.
        EXPECT_GT(failures, 0) << c.message;
    }
    EXPECT_EQ(asserts.count(), 0u);
}
