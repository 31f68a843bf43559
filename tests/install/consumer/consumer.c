#include <brivane.h>

#include <stdio.h>

int main(void) {
    brivane_set_log_level(BRIVANE_LOG_LEVEL_NONE);
    if (!brivane_init()) {
        return 1;
    }
    printf("%s\n", brivane_version());
    brivane_shutdown();
    return 0;
}
