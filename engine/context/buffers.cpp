// The request buffers: the prepared buffer (request texts fixed once per
// request, per-call texts appended behind them) and the queue buffer (the
// trail of operation letters, newest first).
#include "context/buffers.h"

#include <cctype>
#include <cstring>

#include "vrex.h"

namespace {

// ------------------------------------------------------------ prepared buffer

constexpr int kPreparedEntries = 100;
constexpr int kPreparedRequestEntries = 80;
constexpr int kPreparedEntrySize = 4096;

// Every byte of an entry from its written length on is NUL, as if each text
// had been copied with strncpy into a cleared table. Only the written bytes
// are ever touched again: a request that adds a few short texts costs their
// length at the next clear, not the 400 KiB of the table.
//
// An entry is written into the table only once a caller has asked for it
// (vrex_prepared_buffer_get); until then its text waits, packed behind the
// texts before it, in prepared_texts. From its first request on an entry is
// kept up to date at every add, so that a pointer handed out once always
// shows the entry's text. A request whose entries nobody reads touches a
// page or two of packed texts instead of one page of the table per entry:
// the worker's memory does not grow by the table.
char vrex_prepared_buffer[kPreparedEntries][kPreparedEntrySize];
int32_t prepared_count = 0;
int32_t prepared_fixed = 0;
// Bytes of each entry that may be non-NUL, and the entries that have any.
int32_t prepared_written[kPreparedEntries] = {};
int32_t prepared_dirty_entries = 0;
// Entries handed out at least once: written into the table at every add.
bool prepared_shown[kPreparedEntries] = {};
// Each entry's text, packed in order.
char prepared_texts[kPreparedEntries * kPreparedEntrySize];
int32_t prepared_text_at[kPreparedEntries] = {};
int32_t prepared_text_len[kPreparedEntries] = {};

// Writes the n bytes of text into table entry i, NULs after them.
void write_entry(int32_t i, const char *text, int32_t n) {
    // The entry's last byte is never written and stays NUL.
    char *entry = vrex_prepared_buffer[i];
    int32_t &written = prepared_written[i];
    std::memcpy(entry, text, static_cast<std::size_t>(n));
    if (written > n) std::memset(entry + n, 0, static_cast<std::size_t>(written - n));
    entry[n] = '\0';
    written = n;
    if (prepared_dirty_entries < i + 1) prepared_dirty_entries = i + 1;
}

int add_prepared(const char *text, int limit) {
    if (!text) return 0;
    if (prepared_count >= limit) return -1;
    const int32_t i = prepared_count;
    const auto n = static_cast<int32_t>(::strnlen(text, kPreparedEntrySize - 1));
    const int32_t at = i == 0 ? 0 : prepared_text_at[i - 1] + prepared_text_len[i - 1];
    std::memcpy(prepared_texts + at, text, static_cast<std::size_t>(n));
    prepared_text_at[i] = at;
    prepared_text_len[i] = n;
    if (prepared_shown[i]) write_entry(i, text, n);
    ++prepared_count;
    return 1;
}

// ------------------------------------------------------------ queue buffer

// The text lies at the end of storage and grows towards its start:
// storage[head] is its first byte, storage[head + used - 1] its NUL.
struct queue_buffer {
    char storage[VREX_QUEUE_CAPACITY];
    uint64_t head;
    uint64_t used;
    uint64_t entries;
    uint64_t anyop;
    uint64_t threshold;
    uint64_t capacity;
};

queue_buffer vrex_queue_buffer = {};

constexpr uint64_t kPairSize = 2;

}  // namespace

namespace vrex {

std::span<const char> queue_buffer_storage() { return vrex_queue_buffer.storage; }

void queue_buffer_reset_for_tests() { vrex_queue_buffer = {}; }

}  // namespace vrex

namespace vrex {

void clear_prepared_buffer() {
    for (int32_t i = 0; i < prepared_dirty_entries; ++i) {
        std::memset(vrex_prepared_buffer[i], 0, static_cast<std::size_t>(prepared_written[i]));
        prepared_written[i] = 0;
    }
    prepared_dirty_entries = 0;
    prepared_count = 0;
    prepared_fixed = 0;
}

int add_prepared_buffer_req_data(const char *text) {
    return add_prepared(text, kPreparedRequestEntries);
}

int add_prepared_buffer_dyn_data(const char *text) { return add_prepared(text, kPreparedEntries); }

void fix_prepared_buffer() { prepared_fixed = prepared_count; }

void restore_buffer_for_dynamic() { prepared_count = prepared_fixed; }

int is_prepared_buffer_fixed() { return prepared_fixed; }

int prepared_buffer_length() { return prepared_count; }

const char *prepared_buffer_get(int i) {
    if (i < 0 || i >= prepared_count) return nullptr;
    if (!prepared_shown[i]) {
        write_entry(i, prepared_texts + prepared_text_at[i], prepared_text_len[i]);
        prepared_shown[i] = true;
    }
    return vrex_prepared_buffer[i];
}

void queue_buffer_init(uint64_t threshold) {
    queue_buffer &q = vrex_queue_buffer;
    q.capacity = VREX_QUEUE_CAPACITY;
    q.head = q.capacity - 1;
    q.storage[q.head] = '\0';
    q.used = 1;
    q.entries = 0;
    q.anyop = 0;
    q.threshold = threshold;
}

void queue_buffer_anyop() { ++vrex_queue_buffer.anyop; }

void queue_buffer_add(char letter) {
    queue_buffer &q = vrex_queue_buffer;
    // Nothing is recorded before initialisation; a NUL letter would end the
    // text early and is not recorded either.
    if (q.used == 0 || letter == '\0') return;
    if (letter == q.storage[q.head] && q.anyop < q.threshold) {
        q.anyop = 0;
        return;
    }
    if (q.entries == VREX_QUEUE_MAX_ENTRIES) {
        // Drop the oldest pair: the NUL takes the place of its letter.
        q.storage[q.head + q.used - 1 - kPairSize] = '\0';
        q.used -= kPairSize;
    } else {
        ++q.entries;
    }
    if (q.head < kPairSize) {
        const uint64_t to = q.capacity - q.used;
        std::memmove(q.storage + to, q.storage + q.head, q.used);
        q.head = to;
    }
    q.head -= kPairSize;
    q.used += kPairSize;
    q.anyop = 0;
    q.storage[q.head] = letter;
    q.storage[q.head + 1] = '|';
}

const char *queue_buffer_string() {
    const queue_buffer &q = vrex_queue_buffer;
    // Before initialisation the last storage byte is the (empty) text.
    return q.used ? q.storage + q.head : q.storage + VREX_QUEUE_CAPACITY - 1;
}

uint64_t queue_buffer_string_len() {
    return vrex_queue_buffer.used ? vrex_queue_buffer.used - 1 : 0;
}

void queue_buffer_uppercase_last() {
    queue_buffer &q = vrex_queue_buffer;
    if (q.used == 0) return;
    char &newest = q.storage[q.head];
    newest = static_cast<char>(std::toupper(static_cast<unsigned char>(newest)));
}

}  // namespace vrex
