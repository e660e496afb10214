// The built-in MLS experiment: plain participants in one process over one MLS
// group, checking joining, reverse delivery, replay refusal across a sealed
// reload, refusal of a corrupted message, removal and late joining. Each of
// its five scenarios prints one PASS line; a failed check ends the process.
#pragma once

#include "thread/agent.h"

namespace pt::cli {

void run_mls_experiment();

// Replaces `agent` (which has a group) by one restored from its own Saved
// form, sealed to a scratch directory under the temporary directory and
// loaded back; the directory is removed afterwards. Checks that the sealed
// file refuses the all-zero key and a changed byte. Any failure ends the
// process.
void reload_agent(Agent& agent);

}  // namespace pt::cli
