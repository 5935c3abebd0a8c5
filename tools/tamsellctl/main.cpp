#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "tools/tamsellctl/cli.h"

int main(int argc, char** argv) {
  tamsell::initLog("", false);  // the tool's own output is its result; log lines stay out of it
  std::vector<std::string> args(argv + 1, argv + argc);
  return tamsell::cli::runCli(args, std::cout, std::cerr, std::cin);
}
