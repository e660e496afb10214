// Sample records for the tests of the record readers and writers: every
// field set from small distinct values, so that each one is plain to find in
// a written text.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "membership/change.h"
#include "membership/test_keys.h"

namespace pt::testing {

// The values of a sample Change; each key is 32 bytes of the given byte.
struct ChangeValues {
  std::uint8_t thread = 1;
  std::uint8_t previous = 2;
  std::uint64_t revision = 5;
  ChangeAction action = ChangeAction::add;
  std::uint8_t member = 3;
  Bytes signature = {4, 5};
};

// A Change of `values`, with no consent.
inline Change sample_change(const ChangeValues& values = {}) {
  Change change;
  change.thread = filled(values.thread);
  change.previous = filled(values.previous);
  change.revision = values.revision;
  change.action = values.action;
  change.member = filled(values.member);
  change.signature = values.signature;
  return change;
}

}  // namespace pt::testing
