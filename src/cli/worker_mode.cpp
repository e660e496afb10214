/*
 * Runs the hidden worker mode. It reads one bounded request from standard input, parses it and
 * applies it to the checkpoint file, reporting the first failure.
 */
#include "cli/worker_mode.h"

#include "cli/command_line.h"
#include "cli/input.h"
#include "common/error.h"
#include "thread/worker.h"

namespace pt::cli {

int receive_checkpoint_worker(const std::string& path) {
  // Reading one byte past the limit tells an input of exactly WORKER_REQUEST_LIMIT bytes apart
  // from a longer one.
  auto input = read_stdin_bounded(WORKER_REQUEST_LIMIT + 1);
  if (!input) return report_failure(input.error());
  if (input->size() > WORKER_REQUEST_LIMIT) return report_failure("worker request too large");
  auto request = parse_receive_request(as_text(*input));
  if (!request) return report_failure(request.error());
  auto lock = receive_checkpoint(path, request->key.bytes(), request->administrator, request->change,
                                 request->wire);
  if (!lock) return report_failure(lock.error());
  // Printed while the lock is still held; it is released on return.
  return print_line("committed\n");
}

}  // namespace pt::cli
