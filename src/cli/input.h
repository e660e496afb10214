// Standard input of the one-shot commands, read up to a bound of its own.
#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "common/result.h"

namespace pt::cli {

// Reads standard input to its end but never more than `bound` bytes (pass
// the accepted size plus one to see an over-long input); the rest stays
// unread. A read failure is the system's error.
Result<Bytes> read_stdin_bounded(std::size_t bound);

}  // namespace pt::cli
