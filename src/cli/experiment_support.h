// Shared steps of the built-in experiments: a step that must succeed, PASS
// lines, the temporary directory and printable byte strings.
#pragma once

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"
#include "common/fatal.h"
#include "common/json_writer.h"
#include "common/result.h"

namespace pt::cli {

inline std::string text_of(const Error& error) { return error.text(); }

// The value of a step that must succeed; its error ends the process.
template <class T, class E>
T must(Result<T, E> result, const char* step) {
  if (!result) fatal(std::string(step) + ": " + text_of(result.error()));
  return std::move(result).take();
}
template <class E>
void must(Result<void, E> result, const char* step) {
  if (!result) fatal(std::string(step) + ": " + text_of(result.error()));
}

#define MUST(expr) ::pt::cli::must((expr), #expr " at " PT_FILE_NAME ":" PT_STRINGIFY(__LINE__))

// Prints one PASS line and flushes it; a line that cannot be written ends the
// run as a failed step, so that a lost line is never reported as success.
inline void pass(const char* line) {
  if (std::fputs(line, stdout) < 0 || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
    fatal(std::string("PASS line: ") + std::strerror(errno));
  }
}

// TMPDIR when set and not empty, else "/tmp".
inline std::string temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// "[1,2,3]".
inline std::string byte_list(ByteView bytes) {
  std::string out;
  json::write_bytes(out, bytes);
  return out;
}

}  // namespace pt::cli
