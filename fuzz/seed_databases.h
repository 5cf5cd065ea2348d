// The databases the fuzz seeds are made from, and which the call-path target
// loads: small, but with every kind of record the engine reads (patterns
// with and without study data, slots of every kind, false-positive sets,
// groups with their own rules, request-start rules, script rules, a
// whitelist, an exclude list, Hyperscan scans with PCRE confirmations,
// exclusions and every condition bit).
#pragma once

#include <hs/hs.h>

#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"

namespace vrex::fuzz {

namespace rb = vrex::build::region;
namespace pdb = vrex::build::pd;

// Builds the database from plain values, with nothing read from disk. Functions and patterns are
// set first, then one local rule per kind of record, and the list and groups that tie them
// together come last. The fuzz targets compile it once at start-up so that its patterns are known
// to the guarded PCRE calls.
inline rb::Database seed_region_database() {
    rb::Database db;
    // The second pattern turns study off, so the image holds one parameter pattern without study
    // data next to the first.
    db.param_patterns = {{.regex = "(?:system|exec|passthru)\\s*\\(", .rce = 1},
                         {.regex = "base64_decode", .study = false}};
    db.functions = {{"fopen", 'F', '0', 0x30},   {"file_get_contents", 'G', 'd', 0x40},
                    {"eval", 'E', 'd', 0x50},    {"system", 'X', 'd', 0x50},
                    {"mail", 'M', '0', 0x30},    {"fsockopen", 'S', 'd', 0x40},
                    {"include", 'I', 'd', 0x40}, {"stream_socket_client", 'C', '0', 0x30}};
    db.mnemonics = {{"F", "FILE"}, {"E", "EVAL"}, {"X", "EXEC"}, {"M", "MAIL"}, {"S", "SOCKET"}};
    db.aux_functions = {"include", "require", "assert"};
    db.domains = {"evil.example", "pastebin.com"};
    db.db_sig = 20240101;
    db.targets = {"wp-config.php", ".htaccess", "/etc/passwd"};

    rb::Rule eval;
    eval.id = 1001;
    eval.name = "eval of decoded input";
    eval.pattern = rb::Pattern::re("(?:base64_decode|gzinflate|str_rot13)\\s*\\(");
    // assert is named here but has no entry in db.functions; it appears in db.aux_functions, so
    // the rule's name list spans both tables.
    eval.function_names = std::vector<std::string>{"eval", "assert"};
    eval.use_function_names = 1;
    eval.level = 1;
    eval.type = 1;
    // The nested rule sets a pattern and leaves its other fields at the defaults of rb::Rule, so
    // it carries no id or name of its own here.
    eval.fp_set.entries = {{"wp-admin/admin.php", {rb::Rule{.pattern = rb::Pattern::re("^safe")}}}};

    rb::Rule prefix;
    prefix.id = 1002;
    prefix.name = "php open tag";
    prefix.match_mode = 1;
    prefix.prefix = "<?php";
    // A literal text slot, where the read rule below uses a regex for its first parameter;
    // together they cover both slot kinds.
    prefix.param_slot = rb::PatternSlot::text("http://");
    prefix.param_suffix = ".txt";

    rb::Rule read;
    read.id = 80001;
    read.name = "read of a system file";
    read.pattern = rb::Pattern::re("^/etc/(?:passwd|shadow)");
    read.param0_slot = rb::PatternSlot::re("^/etc/");
    read.param1_slot = rb::PatternSlot::text("r");
    read.use_param_set = 1;
    read.param_set = {"passwd", "shadow", "wp-config.php"};
    read.type = 4;
    read.danger_mode = 2;

    rb::Rule mail;
    mail.id = 1004;
    mail.name = "mail from a script";
    mail.mail_heuristic = 1;
    mail.match_mode = 2;
    mail.first_byte = 'x';

    rb::Rule first_byte;
    first_byte.id = 1005;
    first_byte.name = "first byte";
    first_byte.match_mode = 2;
    first_byte.first_byte = '$';
    first_byte.mark_mode = 2;
    first_byte.script_slot = rb::ScriptSlot::suffix(".php");

    rb::Rule rinit;
    rinit.id = 1006;
    rinit.name = "upload directory script";
    rinit.flags = 8;
    rinit.pattern = rb::Pattern::re("/uploads/.*\\.php$");
    rinit.script_slot = rb::ScriptSlot::re("/uploads/");

    rb::Rule target;
    target.id = 1007;
    target.name = "target file";
    target.flags = 1;
    target.pattern = rb::Pattern::re(".");
    target.danger_mode = 1;

    // The order matters: groups name rules by position in this list, not by id. Position 0 is eval
    // (id 1001) and position 6 is target (id 1007). Add new rules at the end, or renumber the
    // groups.
    db.rules = {eval, prefix, read, mail, first_byte, rinit, target};
    // Positions 4, 5 and 6 in the third group are first_byte, rinit and target. The mail rule sits
    // in the disabled group alone. Rule 1100 is stored inside its group, so it has no position in
    // db.rules.
    db.groups = {{.id = 1, .name = "core", .enabled = 1, .rules = {0, 1, 2}},
                 {.id = 2, .name = "mail", .enabled = 0, .rules = {3}},
                 {.id = 3,
                  .name = "extra",
                  .enabled = 1,
                  .rules = {4, 5, 6},
                  .own_rules = {rb::Rule{.id = 1100,
                                         .name = std::string("group only"),
                                         .pattern = rb::Pattern::re("phpinfo\\s*\\(")}}}};
    db.fp_index.entries = {{"***",
                            {rb::Rule{.pattern = rb::Pattern::re("^(?:ok|fine)$")},
                             rb::Rule{.pattern = rb::Pattern::literal("A")}}},
                           {"index.php", {rb::Rule{.pattern = rb::Pattern::re("^index")}}}};
    return db;
}

// One entry has a full path and the other a bare star, so both forms of key reach the reader.
inline std::vector<rb::ScriptListEntry> seed_script_list() {
    return {{"/var/www/html/wp-login.php", std::string("wp-login")}, {"*", std::string("any")}};
}

inline std::vector<rb::Rule> seed_script_rules() {
    rb::Rule a;
    a.id = 5001;
    a.name = "login brute force helper";
    a.pattern = rb::Pattern::re("wp_set_auth_cookie");
    rb::Rule b;
    b.id = 5002;
    b.name = "any script";
    // The inline (?i) covers this pattern alone; the slot regex below is a separate pattern and
    // does not inherit it.
    b.pattern = rb::Pattern::re("(?i)union\\s+select");
    b.param_slot = rb::PatternSlot::re("select");
    return {a, b};
}

// Records hold rule ids, not positions: 1001 and 80001 are the eval and read rules of
// seed_region_database. The others are edge cases: an empty name, an empty id list and an id of 0.
inline std::vector<rb::WhitelistRecord> seed_whitelist() {
    return {{"/var/www/html/wp-login.php", {1001, 1002}},
            {"", {80001}},
            {"/var/www/html/index.php", {}},
            {"/var/www/html/xmlrpc.php", {0}}};
}

// Here the parts are joined by name and id instead of position: rules, functions and exclusions
// name patterns by their first field, and functions list rules by id. Renaming a pattern means
// changing each of those places.
inline pdb::Database seed_pattern_database() {
    using namespace vrex::build::pd;
    pdb::Database db;
    db.sig = 7;
    db.study = true;
    // Hyperscan does not support lookahead, so y(?=z) needs PCRE to settle it: "yz" matches, "ya"
    // does not. The shell pattern asks for confirmation explicitly.
    db.patterns = {
        {"eval", "eval\\s*\\("},   {"b64", "base64_decode", HS_FLAG_CASELESS},
        {"passwd", "/etc/passwd"}, {"shell", "(?s).*?(?:sh|bash)\\s+-c", 0, Confirm::always},
        {"upload", "/uploads/"},   {"php", "\\.php$"},
        {"look", "y(?=z)"}};
    db.exclude_list = {{"^/var/www/html/wp-content/cache/"}};
    db.domain_black_list = {{"evil\\.example$"}};
    db.groups = {{1, true}, {2, false}};
    // Rules 2004, 2005 and 2006 name no pattern and rest on their condition bits. Rule 2004
    // belongs to the disabled group 2.
    db.rules = {
        {.id = 2001, .group = 1, .name = "eval of base64", .patterns = {"eval", "b64"}},
        {.id = 80002,
         .type = 4,
         .group = 1,
         .name = "passwd read",
         .conditions = kPdNotReadOpen,
         .patterns = {"passwd"}},
        {.id = 2003, .group = 1, .name = "shell", .patterns = {"shell"}},
        {.id = 2004, .level = 2, .group = 2, .name = "mail", .conditions = kPdMailHeuristic},
        {.id = 2005, .group = 1, .name = "danger", .conditions = kPdDangerOrExclude},
        {.id = 2006, .group = 1, .name = "domain", .conditions = kPdDomainBlackList},
        {.id = 2007, .group = 1, .name = "upload script", .patterns = {"upload", "php"}},
        {.id = 2008, .group = 1, .name = "lookahead", .patterns = {"look"}}};
    // The first exclusion works by condition and names the pattern it clears; the second is
    // triggered by a pattern and gives a bit number.
    db.exclusions = {{.name = "cache", .conditions = kPdExcludeParamHit, .clears = "eval"},
                     {.name = "bit", .patterns = {"b64"}, .clear_bit = 1}};
    // The system function uses the cache exclusion and also scans eval, the pattern which that
    // exclusion clears. It lists rule 2001 but scans just one of its two patterns, while the eval
    // function scans both over its data.
    db.functions = {{.name = "system",
                     .letter = 'X',
                     .param = {"shell", "eval", "look"},
                     .exclusions = {"cache"},
                     .rules = {2003, 2001, 2008}},
                    {.name = "eval",
                     .letter = 'E',
                     .data = {"eval", "b64"},
                     .exclusions = {"bit"},
                     .rules = {2001}},
                    {.name = "mail", .letter = 'M', .rules = {2004}},
                    {.name = "fsockopen", .letter = 'S', .rules = {2004, 2006}},
                    {.name = "include",
                     .letter = 'I',
                     .flags = 1,
                     .param0 = {"passwd"},
                     .rules = {2005, 80002}}};
    // Kept in a member of its own, outside db.functions. Rule 80002 is shared with include, so it
    // is reachable by both routes.
    db.open_function = pdb::Function{
        .name = "fopen", .letter = 'F', .param0 = {"passwd"}, .param1 = {"look"}, .rules = {80002}};
    // Rule 2007 is listed nowhere else, so without this function its two script patterns would go
    // unused.
    db.rinit_function =
        pdb::Function{.name = "rinit", .script = {"upload", "php"}, .rules = {2007}};
    return db;
}

}  // namespace vrex::fuzz
