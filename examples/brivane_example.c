/* Starts the library with a log hook of its own and prints what the library reports. */
#include "brivane.h"

#include <stdio.h>

/* main installs print_log before brivane_init, so messages from start-up through shutdown can
   reach it, and level_name supplies the word for each numeric level. */
static const char* level_name(int log_level) {
    switch (log_level) {
    case BRIVANE_LOG_LEVEL_ERROR: return "error";
    case BRIVANE_LOG_LEVEL_WARN: return "warning";
    case BRIVANE_LOG_LEVEL_INFO: return "info";
    case BRIVANE_LOG_LEVEL_VERBOSE: return "verbose";
    /* Keeps the result a valid string for %s when a level has no case above. */
    default: return "?";
    }
}

static void print_log(int log_level, int log_source, const char* text) {
    printf("example log (%s, %s): %s\n", log_source == BRIVANE_LOG_SOURCE_YOJIMBO ? "connection layer" : "library",
           level_name(log_level), text);
}

int main(void) {
    brivane_set_log_function(print_log);
    brivane_set_log_level(BRIVANE_LOG_LEVEL_VERBOSE);
    printf("%s\n", brivane_version());
    /* Zero means failure: exit with status 1, without calling brivane_shutdown. */
    if (!brivane_init()) {
        fprintf(stderr, "brivane_init failed\n");
        return 1;
    }
    brivane_shutdown();
    return 0;
}
