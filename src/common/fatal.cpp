/*
 * Flushes standard output so earlier lines keep their order, writes the message to standard error,
 * then aborts the process.
 */
#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace pt {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pt
