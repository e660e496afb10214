// The hidden worker mode: applies one received membership commit to the
// experiment Thread's checkpoint file in a process of its own.
#pragma once

#include <string>

namespace pt::cli {

// Reads a ReceiveRequest from standard input and applies it to the file at
// `path`; prints "committed" and returns 0, or prints the failure to standard
// error and returns 1.
int receive_checkpoint_worker(const std::string& path);

}  // namespace pt::cli
