/*
 * Turns messages and enum values into the text the compiler prints. Diagnostics collects errors
 * and warnings in the order they are reported and counts the errors separately, so a run with
 * warnings alone still counts as free of errors. Printing passes each item through
 * format_diagnostic; quoted_text prepares pieces of source text for use inside a message.
 */
#include "compiler/rulec/diagnostics.h"

#include <cstdio>

namespace vrex::rulec {

std::string quoted_text(std::string_view text, std::size_t max) {
    std::string out = "'";
    std::size_t n = 0;
    // Unsigned, so bytes from 0x80 up compare as large values and print as two hex digits, not as
    // a negative number.
    for (unsigned char c : text) {
        // The limit counts bytes of the input, not of the escaped output: with max 3, "abcd"
        // becomes 'abc...'.
        if (++n > max) {
            out += "...";
            break;
        }
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::string format_diagnostic(const Diagnostic &d) {
    std::string out;
    if (!d.pos.file.empty()) {
        out += d.pos.file;
        // A column is shown only with a line, so a position that has just a file prints as "FILE:
        // ".
        if (d.pos.line > 0) {
            out += ':' + std::to_string(d.pos.line);
            if (d.pos.column > 0) out += ':' + std::to_string(d.pos.column);
        }
        out += ": ";
    }
    out += d.level == Diagnostic::Level::Error ? "error: " : "warning: ";
    out += d.message;
    return out;
}

void Diagnostics::error(const SourcePos &pos, std::string message) {
    items_.push_back({Diagnostic::Level::Error, pos, std::move(message)});
    ++errors_;
}

void Diagnostics::warning(const SourcePos &pos, std::string message) {
    items_.push_back({Diagnostic::Level::Warning, pos, std::move(message)});
}

void Diagnostics::print(std::ostream &out) const {
    for (const auto &d : items_) out << format_diagnostic(d) << '\n';
}

const char *location_name(Location where) {
    switch (where) {
        case Location::Subject:
            return "subject";
        case Location::AnyParam:
            return "any_param";
        case Location::Param0:
            return "param0";
        case Location::Param1:
            return "param1";
        case Location::Script:
            return "script";
    }
    return "?";
}

const char *match_kind_name(MatchKind kind) {
    switch (kind) {
        case MatchKind::Regex:
            return "regex";
        case MatchKind::Literal:
            return "literal";
        case MatchKind::Prefix:
            return "prefix";
        case MatchKind::Suffix:
            return "suffix";
        case MatchKind::Suffixes:
            return "suffixes";
    }
    return "?";
}

}  // namespace vrex::rulec
