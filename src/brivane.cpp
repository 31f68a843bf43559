// Library start-up and tear-down, reference counted, and the version string.
#include "brivane.h"

#include "brivane_dtls.h"
#include "brivane_log.h"
#include "brivane_platform.h"
#include "brivane_yojimbo.h"

namespace {

// Counts brivane_init calls not yet matched by brivane_shutdown; only the step from 0 to 1 starts
// the subsystems and only the step from 1 to 0 stops them. Two inits and two shutdowns take it
// through 1, 2, 1, 0, so the first shutdown just lowers it.
int g_startup_count = 0;

}  // namespace

int brivane_init(void) {
    g_startup_count++;
    if (g_startup_count != 1) {
        return 1;
    }
    brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Brivane initializing");
    if (!brivane_platform_init()) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Platform failed to initialize");
        return 0;
    }
    brivane_dtls_init();
    if (!brivane_yojimbo_init()) {
        brivane_log(BRIVANE_LOG_LEVEL_ERROR, BRIVANE_LOG_SOURCE_BRIVANE, "Yojimbo failed to initialize");
        return 0;
    }
    return 1;
}

void brivane_shutdown(void) {
    // At 0 neither branch applies, so a surplus shutdown does nothing and the count cannot go
    // negative.
    if (g_startup_count == 1) {
        g_startup_count = 0;
        brivane_log(BRIVANE_LOG_LEVEL_INFO, BRIVANE_LOG_SOURCE_BRIVANE, "Brivane shutting down");
        brivane_yojimbo_shutdown();
        brivane_platform_shutdown();
        brivane_dtls_shutdown();
        // Last: the message above used the log buffer.
        brivane_log_shutdown();
    } else if (g_startup_count >= 2) {
        g_startup_count--;
    }
}

const char* brivane_version(void) { return BRIVANE_VERSION_STRING; }
