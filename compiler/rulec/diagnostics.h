// Error and warning messages of the rules compiler, each tied to a place in
// a source file: "FILE:LINE:COLUMN: error: MESSAGE".
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/rulec/ir.h"

namespace vrex::rulec {

struct Diagnostic {
    enum class Level { Error, Warning };
    Level level = Level::Error;
    SourcePos pos;
    std::string message;
};

// A text as messages show it: in single quotes, with quotes, backslashes and
// bytes that do not print escaped, at most max bytes of it ("..." after).
std::string quoted_text(std::string_view text, std::size_t max = 60);

// "FILE:LINE:COLUMN: error: MESSAGE" (the place is left out when unknown).
std::string format_diagnostic(const Diagnostic &d);

class Diagnostics {
  public:
    void error(const SourcePos &pos, std::string message);
    void warning(const SourcePos &pos, std::string message);

    bool has_errors() const { return errors_ > 0; }
    std::size_t error_count() const { return errors_; }
    const std::vector<Diagnostic> &all() const { return items_; }
    // Prints every message, one per line, in the order they were made.
    void print(std::ostream &out) const;

  private:
    std::vector<Diagnostic> items_;
    std::size_t errors_ = 0;
};

}  // namespace vrex::rulec
