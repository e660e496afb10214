#include "cli/command_line.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "cli/experiment_governed.h"
#include "cli/experiment_mls.h"
#include "cli/directory_commands.h"
#include "cli/relay_command.h"
#include "cli/serve_command.h"
#include "cli/worker_mode.h"
#include "common/file.h"
#include "common/json_value.h"

namespace pt::cli {
namespace {

using UserArguments = std::span<const std::string_view>;

// The built-in self-tests.
int run_experiments(UserArguments) {
  run_mls_experiment();
  governed_experiment();
  return EXIT_SUCCESS_STATUS;
}

int run_worker_mode(UserArguments user) { return receive_checkpoint_worker(std::string(user[1])); }

// A command shape: its number of user arguments and, when it has any, its
// first word (compared byte for byte).
struct Shape {
  std::size_t count;
  std::string_view word;
  int (*run)(UserArguments user);
};

constexpr Shape SHAPES[] = {
    {0, {}, run_experiments},
    {2, "--receive-checkpoint", run_worker_mode},
    {3, "identity", run_identity},
    {4, "invite", run_invite},
    {4, "consent", run_consent},
    {5, "serve", run_serve},
    {5, "group", run_group},
};

}  // namespace

int unsupported() {
  std::fputs("unsupported experiment arguments\n", stderr);
  std::fflush(stderr);
  return EXIT_UNSUPPORTED_STATUS;
}

int print_line(std::string_view line) {
  auto written = write_all(STDOUT_FILENO, as_bytes(line));
  if (!written) return report_failure(written.error());
  return EXIT_SUCCESS_STATUS;
}

// A text inside an answer may hold bytes from outside (a peer's reply quoted
// in a failure): they print as U+FFFD rather than stopping the program.
int print_answer(const nlohmann::json& answer) { return print_line(json::compact(answer) + "\n"); }

int print_answer(const json::AnswerText& answer) { return print_line(answer.text + "\n"); }

int report_failure(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return EXIT_FAILURE_STATUS;
}

int report_failure(const Error& error) { return report_failure(error.text()); }

int run_command_line(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return unsupported();
  const UserArguments user = arguments.subspan(1);
  // "relay" takes every shape; its own shape errors have status 1.
  if (!user.empty() && user[0] == "relay") return relay_command(user);
  for (const Shape& shape : SHAPES) {
    if (user.size() == shape.count && (shape.count == 0 || user[0] == shape.word)) {
      return shape.run(user);
    }
  }
  return unsupported();
}

}  // namespace pt::cli
