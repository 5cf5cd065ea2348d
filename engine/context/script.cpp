// The current script: its cleaned name and its whitelist entry.
#include "context/script.h"

#include <cstring>

#include "context/settings.h"
#include "database/loader.h"
#include "database/whitelist.h"
#include "shared-storage/string_map.h"

char vrex_cur_php_fname[VREX_PATH_MAX] = {};
uint64_t vrex_cur_php_fname_len = 0;
const char *vrex_cur_php_fname_src = nullptr;

namespace {

bool is_decoration(char c) { return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'); }

// The part of a decorated name that was in front of its first ':' (len
// bytes) loses a trailing parenthesised number, "(12) " for instance.
void drop_line_number(char *name, std::size_t len) {
    if (len == 0 || !is_decoration(name[len - 1])) return;
    std::size_t run = len;
    while (run > 0 && is_decoration(name[run - 1])) --run;
    if (run == 0) return;
    if (name[run] == '(') name[run] = '\0';
}

bool script_is_current() { return vrex_cur_php_fname[0] != '\0'; }

void clear_current_script() {
    vrex_cur_php_fname[0] = '\0';
    vrex_cur_php_fname_len = 0;
    vrex_cur_php_fname_src = nullptr;
    vrex_whitelist_select_script(nullptr, nullptr);
}

}  // namespace

namespace vrex {

void script_reset_for_tests() {
    clear_current_script();
    vrex::set_malware_directory_config(nullptr);
    vrex::check_test_enabled();
}

}  // namespace vrex

namespace vrex {

void extract_correct_php_script_name(char *name) {
    if (!name) return;
    char *colon = std::strchr(name, ':');
    if (!colon) return;
    *colon = '\0';
    drop_line_number(name, static_cast<std::size_t>(colon - name));
}

void set_cur_php_fname(const char *name, void *whitelist_map, int force) {
    if (!name) {
        clear_current_script();
        return;
    }
    if (name[0] == '[') {
        if (force && script_is_current()) clear_current_script();
        return;
    }
    if (!force && script_is_current() && std::strcmp(vrex_cur_php_fname, name) == 0) return;

    // Only the part before the first ':' survives the cleaning; when even
    // that does not fit the buffer the name is no script path and the
    // current script becomes none.
    const char *colon = std::strchr(name, ':');
    const std::size_t kept = colon ? static_cast<std::size_t>(colon - name) : std::strlen(name);
    if (kept >= sizeof vrex_cur_php_fname) {
        clear_current_script();
        return;
    }
    vrex_cur_php_fname_src = name;
    std::memmove(vrex_cur_php_fname, name, kept);
    vrex_cur_php_fname[kept] = '\0';
    if (colon) drop_line_number(vrex_cur_php_fname, kept);
    vrex_cur_php_fname_len = std::strlen(vrex_cur_php_fname);

    vrex_typed_map *map = static_cast<vrex_typed_map *>(whitelist_map);
    if (!map && global_data) map = &global_data->whitelist;
    vrex_whitelist_select_script(map, vrex_cur_php_fname);
}

void free_cur_php_fname() {
    vrex_cur_php_fname[0] = '\0';
    vrex_cur_php_fname_len = 0;
    vrex_cur_php_fname_src = nullptr;
}

const char *get_cur_php_fname() { return vrex_cur_php_fname; }

}  // namespace vrex
