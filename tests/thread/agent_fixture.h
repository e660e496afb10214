// Participants in one MLS group for the agent and saved-state tests, and
// Events made outside any agent.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "common/crypto.h"
#include "membership/test_keys.h"
#include "mls/codec.h"
#include "thread/agent.h"

namespace pt::testing {

// The group id of every test group.
inline const Bytes32 GROUP_ID = filled(0x09);

inline Bytes encoded(const mls::MlsMessage& message) {
  auto bytes = mls::encode(message);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : Bytes{};
}

// `count` agents in one group: agents[0] created it and added the others in
// one commit, which they joined from one Welcome.
inline std::vector<Agent> make_group(std::size_t count) {
  std::vector<Agent> agents;
  for (std::size_t i = 0; i < count; ++i) agents.push_back(cli::new_agent());
  Agent& creator = agents[0];
  auto group = mls::Group::create(*creator.provider, creator.signer, creator.credential,
                                  Bytes(GROUP_ID.begin(), GROUP_ID.end()), participant_config());
  EXPECT_TRUE(group.ok()) << group.error().text();
  if (!group) return agents;
  creator.group = std::move(group).take();
  if (count == 1) return agents;
  std::vector<mls::KeyPackage> packages;
  for (std::size_t i = 1; i < count; ++i) packages.push_back(cli::key_package(agents[i]));
  auto added = creator.group->add_members(*creator.provider, creator.signer, packages);
  EXPECT_TRUE(added.ok()) << added.error().text();
  if (!added) return agents;
  EXPECT_TRUE(creator.group->merge_pending_commit(*creator.provider).ok());
  EXPECT_TRUE(added->welcome.has_value());
  const Bytes welcome = encoded(*added->welcome);
  for (std::size_t i = 1; i < count; ++i) cli::join_welcome(agents[i], welcome);
  return agents;
}

// A raw application message of `sender`'s group carrying `content` as is.
inline Bytes raw_message(Agent& sender, ByteView content) {
  auto message = sender.group->create_message(*sender.provider, sender.signer, content);
  EXPECT_TRUE(message.ok());
  return message.ok() ? encoded(*message) : Bytes{};
}

// An Event signed by the key with seed `seed`, bound to `thread`.
inline Event signed_event(const Bytes32& seed, Bytes payload, std::vector<Bytes32> parents = {},
                          const Bytes32& thread = GROUP_ID) {
  Event e;
  e.thread = thread;
  auto author = crypto::ed25519_public(seed);
  EXPECT_TRUE(author.ok());
  if (author) e.author = *author;
  e.parents = std::move(parents);
  e.payload = std::move(payload);
  auto bytes = event_signing_bytes(e);
  EXPECT_TRUE(bytes.ok());
  if (!bytes) return e;
  e.id = crypto::sha256(*bytes);
  auto signature = crypto::ed25519_sign(seed, *bytes);
  EXPECT_TRUE(signature.ok());
  if (signature) e.signature = *signature;
  return e;
}

// An unsigned Event with id `id` whose compact JSON is exactly `size` bytes
// (at least the size of an Event with an empty payload).
inline Event event_of_json_size(const Bytes32& id, std::size_t size) {
  Event e;
  e.id = id;
  const std::size_t base = e.to_compact().size();  // "payload":[]
  EXPECT_GE(size, base);
  if (size <= base) return e;
  // n zero bytes write "[0,…,0]": 2n - 1 bytes more than "[]"; one byte 10
  // instead of 0 adds one more.
  const std::size_t extra = size - base;
  const std::size_t n = (extra + 1) / 2;
  e.payload.assign(n, 0);
  if (extra % 2 == 0) e.payload[0] = 10;
  EXPECT_EQ(e.to_compact().size(), size);
  return e;
}

inline std::size_t history_json_size(const std::vector<Event>& history) {
  std::size_t total = 0;
  for (const Event& e : history) total += e.to_compact().size();
  return total;
}

}  // namespace pt::testing
