/* Compiled as strict C99: proves the public header is valid C, and runs a minimal start-up. */
#include "brivane.h"

#include <stdio.h>
#include <string.h>

static int g_lines = 0;

static void count_lines(int log_level, int log_source, const char* text) {
    (void)log_level;
    (void)log_source;
    (void)text;
    g_lines++;
}

int main(void) {
    brivane_set_log_function(count_lines);
    if (!brivane_init()) {
        return 1;
    }
    brivane_shutdown();
    brivane_set_log_function(NULL);
    if (strcmp(brivane_version(), BRIVANE_VERSION_STRING) != 0 || g_lines != 2) {
        fprintf(stderr, "unexpected start-up: version %s, %d lines\n", brivane_version(), g_lines);
        return 1;
    }
    return 0;
}
