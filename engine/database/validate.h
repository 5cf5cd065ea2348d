// Validation of database images before the engine reads them in place.
//
// A region database (the main image, the script list, a per-script image) or
// a compiled pattern database (.rules.v2) comes from a file; a damaged or
// hostile file must be refused, never read out of bounds. The validators
// walk everything the engine can reach from an image's entry points and
// check that every pointer (region) or file offset (.rules.v2) lies inside
// the image with room for its record, that every text ends inside it, that
// chains end (a cycle is refused), that every compiled PCRE pattern has its
// magic and fits with its recorded size, and (region images) that no record
// lies where the engine writes while the image is loaded (the root object,
// the last_found of the maps it queries, the headers and study data of the
// patterns the load converts), since such a write would change it after it
// was checked.
//
// They only read. They run before the loader binds anything, so a refused
// image is released without a single record having been used.
#pragma once

#include <cstdint>

namespace vrex {

enum class db_fault : uint8_t {
    none = 0,
    region_header,  // magic, algorithm, size or next_elem of the region header
    pointer_table,  // the numbered-pointer table does not fit in the region
    record,         // a record does not lie inside the image with room for itself
    text,           // a text does not end inside the image, or is shorter than its length
    chain,          // a chain runs in a cycle
    pattern,        // a compiled PCRE pattern: magic, size or code start
    study,          // PCRE extra record or study data
    map,            // a string map: bucket count, bucket array, node, key or value
    set,            // a reverse ordered set: count, item array or its strings
    fp_set,         // a false-positive set's list array
    overlap,        // a record lies where the engine writes while the image is loaded
    pd_header,      // .rules.v2 header: size, magic, version, bit set words
    offset,         // .rules.v2: an offset outside the file
    bitset,         // .rules.v2: bit set template, or a bit number past the bit set
    hs_database,    // .rules.v2: a Hyperscan database that does not fit or is not one
};

// The verdict: fault none when the image was accepted; otherwise the kind of
// fault and where it was seen (offset from the start of the image or file).
struct db_check {
    db_fault fault = db_fault::none;
    uint64_t at = 0;

    explicit operator bool() const { return fault == db_fault::none; }
};

const char *db_fault_name(db_fault fault);

// The main rules database: the region header, the pointer table and, when
// slot 0 is set, the root object and everything reachable from it (maps,
// rule chains, groups, rule references, parameter patterns, false-positive
// sets, reverse ordered sets, patterns and study data). The region's extent
// is its header's size, which the restorers guarantee to be what was
// restored. A table without slot 0 passes (the loader reports that itself).
db_check validate_region_database(const void *region);

// The script list image: slot 0 is a typed map from a script name to a
// pointer to the base name of its rule files.
db_check validate_script_list(const void *region);

// A per-script rule image: slot 0 is the first rule of a chain.
db_check validate_script_rules(const void *region);

// A mapped .rules.v2 file of size bytes: the header, the bit set template,
// the Hyperscan databases (each one's bytecode offset and checksum too, which
// Hyperscan checks only when it deserialises), every function record with
// its databases, exclusions (bit numbers inside the bit set) and rules, their
// groups and names. The confirmation table has no stored length (it is
// indexed by the ids the databases report): only its start is checked here,
// and the scan checks each confirmation record it uses. With
// bytes_verified the caller has checked every byte of the file against a
// checksum of the whole file (its own, or the manifest's): the Hyperscan
// databases' own checksums are then not summed a second time.
db_check validate_pd_database(const unsigned char *base, uint64_t size,
                              bool bytes_verified = false);

// A compiled PCRE 8.x pattern at code with room bytes after it: its magic in
// either byte order, a recorded size that fits, a code start inside it.
bool pcre_code_fits(const unsigned char *code, uint64_t room);

}  // namespace vrex
