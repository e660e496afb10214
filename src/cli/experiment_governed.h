// The built-in governed experiment: the scripted life of governed Threads
// with in-process participants, sealed files in a private temporary
// directory, injected storage failures, the local TCP worker and a child
// process of the program in worker mode. Prints four PASS lines; a failed
// check ends the process.
#pragma once

#include <string>

#include "common/bytes.h"
#include "membership/change.h"

namespace pt::cli {

void governed_experiment();

// Runs the program itself in worker mode to apply (change, wire) to the
// Thread file at `path`; ends the process when the child fails or prints
// anything but "committed" and a line feed.
void receive_in_fresh_process(const std::string& path, const Bytes32& key,
                              const Bytes32& administrator, const Change& change, ByteView wire);

}  // namespace pt::cli
