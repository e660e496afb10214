/*
 * Reads standard input by descriptor through the shared bounded reader.
 */
#include "cli/input.h"

#include <unistd.h>

#include "common/file.h"

namespace pt::cli {

Result<Bytes> read_stdin_bounded(std::size_t bound) { return read_bounded(STDIN_FILENO, bound); }

}  // namespace pt::cli
