// The rules compiler's command line: vrex-rulec [options] -o DIR SOURCE...
#pragma once

#include <ostream>

namespace vrex::rulec {

// Runs the compiler with the given arguments (argv[0] is the program name).
// Messages go to err, the summary to out. Returns the exit status: 0 when
// every file was written (or, with --check, the sources are sound), 2 on
// errors (nothing is left behind), 1 is never used.
int run_compiler(int argc, char **argv, std::ostream &out, std::ostream &err);

}  // namespace vrex::rulec
