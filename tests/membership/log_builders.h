// Changes and Events built and signed for the membership tests.
#pragma once

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "membership/event.h"
#include "membership/membership.h"
#include "membership/test_keys.h"

namespace pt::testing {

inline Change signed_by(Change c, const TestKey& signer) {
  c.signature = signer.sign(change_signing_bytes(c));
  return c;
}

inline Change with_consent(Change c, const TestKey& joiner) {
  c.consent = joiner.sign(join_consent_bytes(c));
  return c;
}

// The Thread the tests' logs and Events belong to, where a test names no other.
inline const Bytes32 THREAD = filled(0x11);

// An Event of `thread` whose id and signature match its content.
inline Event signed_event(const TestKey& author, std::vector<Bytes32> parents, Bytes payload,
                          const Bytes32& thread = THREAD) {
  Event e;
  e.thread = thread;
  e.author = author.public_key;
  e.parents = std::move(parents);
  e.payload = std::move(payload);
  auto bytes = event_signing_bytes(e);
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return e;
  e.id = crypto::sha256(*bytes);
  e.signature = author.sign(*bytes);
  return e;
}

}  // namespace pt::testing
