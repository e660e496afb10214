// The two ways a durable operation of a governed Thread gives up after it
// started changing things: rolling the agent back to its copy, or fencing
// the Thread whose in-memory state is already ahead of its file.
#pragma once

#include <utility>

#include "thread/governed.h"

namespace pt {

// The rollback copy of an agent, taken before a step that may fail.
inline Result<Saved> rollback_copy(const Agent& agent) { return export_saved(agent); }

// Rebuilds the agent from its rollback copy and gives back `error`, or the
// rebuild's own error when that fails too.
inline Error roll_back(Agent& agent, const Saved& copy, Error error) {
  auto restored = restore_saved(copy);
  if (!restored) return std::move(restored).error();
  agent = std::move(restored).take();
  return error;
}

// Sets `fenced` and hands back the error that caused it.
inline Error fence(Governed& governed, Error error) {
  governed.fenced = true;
  return error;
}

}  // namespace pt
