// vrex-dict: loads the rules database as the engine does and prints the
// dictionary format version and one listing: mnemonics (default), function
// names (-f) or enabled rule groups (-g). VREX_DATA_ROOT, when set, names the
// data root to read instead of the built-in one.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vrex.h"

int main(int argc, char **argv) {
    if (const char *root = std::getenv("VREX_DATA_ROOT"); root != nullptr && *root != '\0')
        vrex_set_data_root(root);

    if (vrex_make_global_copy(nullptr) != 0) {
        std::fputs("Error: reading of binary file\n", stderr);
        return 0;
    }
    std::printf("Dictionary ver: %d\n", 3);

    const char *arg = argc >= 2 ? argv[1] : "";
    if (std::strncmp(arg, "-g", 2) == 0) {
        std::puts("ID\tGroupName");
        vrex_print_groups_dict();
    } else if (std::strncmp(arg, "-f", 2) == 0) {
        std::puts("ID\tFuncName");
        vrex_print_func_dict_letter();
    } else {
        std::puts("ID\tMnemo");
        vrex_print_func_dict();
    }
    vrex_free_global_copy();
    return 0;
}
