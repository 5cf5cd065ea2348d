/* A tiny program built against an installed engine, once through
 * find_package(vrex) and once through pkg-config. */
#include <stdio.h>
#include <string.h>

#include <vrex.h>

int main(void) {
    vrex_set_data_root("/nonexistent/vrex-consumer");
    const char *root = vrex_get_data_root();
    if (strcmp(root, "/nonexistent/vrex-consumer/") != 0) {
        fprintf(stderr, "unexpected data root %s\n", root);
        return 1;
    }
    vrex_check_result result;
    memset(&result, 0, sizeof result);
    printf("data root %s, action %d\n", root, vrex_result_action(&result, 7));
    return 0;
}
