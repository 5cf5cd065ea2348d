// vrex-rulec: compiles rules sources (YAML) into a data root.
#include <iostream>

#include "compiler/rulec/driver.h"

int main(int argc, char **argv) {
    return vrex::rulec::run_compiler(argc, argv, std::cout, std::cerr);
}
