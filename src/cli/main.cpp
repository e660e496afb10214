#include <fcntl.h>

#include <csignal>
#include <string_view>
#include <vector>

#include "cli/command_line.h"

namespace {

// A standard stream the program was started without keeps its number taken by
// /dev/null, opened in the direction the stream is never used in: its reads
// or writes still fail as on a closed descriptor, and no file the command
// opens (a lock, a Thread file) can become standard output or error.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    // The lowest free number is `fd`; anything else is not ours to keep.
    if (held >= 0 && held != fd) ::close(held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_closed_standard_streams();
  // A closed pipe or socket then surfaces as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return pt::cli::run_command_line(arguments);
}
