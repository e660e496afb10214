// Governed Threads for the checkpoint and joining tests: a created Thread,
// members added through the MLS group and removed again, and signed Changes.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "common/fatal.h"
#include "membership/test_keys.h"
#include "mls/codec.h"
#include "thread/governed.h"

namespace pt::testing {

// The key the tests' Thread files are sealed with.
inline const Bytes32 KEY = filled(0x42);

// The agent's public signature key as a Thread key; zeros if it has no such key.
inline Bytes32 key_of(const Agent& agent) {
  Bytes32 key{};
  const Bytes& own = agent.signer.public_key;
  if (own.size() == key.size()) std::copy(own.begin(), own.end(), key.begin());
  return key;
}

// A Thread created by a fresh administrator.
inline Governed created_thread(const Bytes32& thread = EXPERIMENT_THREAD) {
  auto created = Governed::create(cli::new_agent(), thread);
  if (!created) fatal("create: " + created.error().text());
  return std::move(created).take();
}

// Adds `member` through a consented invitation; gives [commit, Welcome].
inline std::vector<Bytes> add_member(Governed& admin, Agent& member) {
  const Change change = cli::invitation(admin, member);
  auto packets = admin.add(change, cli::key_package(member));
  EXPECT_TRUE(packets.ok()) << packets.error().text();
  return packets.ok() ? std::move(packets).take() : std::vector<Bytes>{};
}

// The administrator's signed removal of `member`, next after the log.
inline Change removal(const Governed& admin, const Bytes32& member) {
  Change change = next_change(admin.membership, ChangeAction::remove, member);
  auto signature = admin.agent.signer.sign(change_signing_bytes(change));
  EXPECT_TRUE(signature.ok());
  if (signature) change.signature = std::move(signature).take();
  return change;
}

// Removes `member` from the administrator's group and log; gives the commit.
inline Bytes remove_member(Governed& admin, const Bytes32& member) {
  const Change change = removal(admin, member);
  std::vector<mls::LeafIndex> leaves;
  for (const mls::Member& m : admin.agent.group->members()) {
    if (std::equal(m.signature_key.begin(), m.signature_key.end(), member.begin())) {
      leaves.push_back(m.index);
    }
  }
  Agent& agent = admin.agent;
  auto output = agent.group->remove_members(*agent.provider, agent.signer, leaves);
  EXPECT_TRUE(output.ok());
  if (!output) return {};
  EXPECT_TRUE(admin.agent.group->merge_pending_commit(*admin.agent.provider).ok());
  auto next = apply_change(admin.membership, change);
  EXPECT_TRUE(next.ok()) << next.error().text();
  if (next) admin.membership = std::move(next).take();
  admin.changes.push_back(change);
  auto commit = mls::encode(output->commit);
  return commit.ok() ? std::move(commit).take() : Bytes{};
}

}  // namespace pt::testing
