// The files of a data root, relative to it: written by the rules compiler
// and the builders, read by the loader and the checks.
#pragma once

#include <string_view>

#include "util/manifest.h"
#include "vrex.h"

namespace vrex::layout {

// The directory of location a; location b is the data root itself.
inline constexpr std::string_view kLocationA = "sigs/PA_RULES_VERSION/";

inline constexpr std::string_view kLockFile = ".vrex-lock";

// The manifest of the files the rules compiler wrote (util/manifest.h).
inline constexpr std::string_view kManifest = manifest::kFileName;

// The region image, as a plain dump and as an mmap dump, in each location.
inline constexpr std::string_view kRegionPlain = ".rules";
inline constexpr std::string_view kRegionMmap = ".rulesdump";
inline constexpr std::string_view kRegionPlainA = "sigs/PA_RULES_VERSION/.rules";
inline constexpr std::string_view kRegionMmapA = "sigs/PA_RULES_VERSION/.rulesdump";

// The compiled pattern database, in each location.
inline constexpr std::string_view kPd = ".rules.v2";
inline constexpr std::string_view kPdA = "sigs/PA_RULES_VERSION/.rules.v2";

// The rules whitelist, and the applications' own ones:
// applications/NAME_rules_whitelist.
inline constexpr std::string_view kWhitelist = "rules_whitelist";
inline constexpr std::string_view kAppWhitelistDir = "applications/";
inline constexpr std::string_view kAppWhitelistSuffix = "_rules_whitelist";

inline constexpr std::string_view kExcludeList = "pd-combined-compiled";

// The per-script rules: the list, and one image per rule set named by it
// (BASE.srule, BASE.sruledump), all in one directory.
inline constexpr std::string_view kScriptRulesDir = "phpkestrel.compiled.rules/";
inline constexpr std::string_view kScriptListPlain = "phpkestrel.compiled.rules/autorules.slist";
inline constexpr std::string_view kScriptListMmap = "phpkestrel.compiled.rules/autorules.slistdump";
inline constexpr std::string_view kScriptRulePlain = ".srule";
inline constexpr std::string_view kScriptRuleMmap = ".sruledump";

// The danger markers of the malware directory's default place.
inline constexpr std::string_view kMalwareDir = "malware";

constexpr bool joined(std::string_view whole, std::string_view dir, std::string_view name) {
    return whole.size() == dir.size() + name.size() && whole.starts_with(dir) &&
           whole.ends_with(name);
}
static_assert(joined(kRegionPlainA, kLocationA, kRegionPlain));
static_assert(joined(kRegionMmapA, kLocationA, kRegionMmap));
static_assert(joined(kPdA, kLocationA, kPd));
static_assert(joined(kScriptListPlain, kScriptRulesDir, "autorules.slist"));
static_assert(joined(kScriptListMmap, kScriptRulesDir, "autorules.slistdump"));

// Calls callback with every file a data root holds, as vrex_data_root_files
// documents; returns how many it was called for.
int list_files(vrex_file_callback callback, void *ctx);

}  // namespace vrex::layout
