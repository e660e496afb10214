#include <csignal>
#include <string_view>
#include <vector>

#include "cli/command_line.h"

int main(int argc, char** argv) {
  // A closed pipe or socket then surfaces as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return pt::cli::run_command_line(arguments);
}
