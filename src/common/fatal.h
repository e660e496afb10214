// The end of the process after a failed step that has no error result: the
// text goes to standard error and the process aborts, like a failed assertion.
#pragma once

#include <string_view>

namespace pt {

// Flushes standard output (lines already printed stay printed), writes
// `message` and a line feed to standard error, then aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace pt

#if defined(__FILE_NAME__)
#define PT_FILE_NAME __FILE_NAME__
#else
#define PT_FILE_NAME __FILE__
#endif
#define PT_STRINGIFY_INNER(x) #x
#define PT_STRINGIFY(x) PT_STRINGIFY_INNER(x)

// Ends the process when `condition` is false, naming the check and its place.
#define PT_CHECK(condition)                                                       \
  do {                                                                            \
    if (!(condition)) {                                                           \
      ::pt::fatal("check failed: " #condition " at " PT_FILE_NAME ":" PT_STRINGIFY( \
          __LINE__));                                                             \
    }                                                                             \
  } while (0)
