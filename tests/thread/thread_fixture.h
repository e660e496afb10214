// A small governed Thread for the membership and messaging tests: an
// administrator and members, each a `Governed` with its own sealed file in
// one scratch directory. Members join from the Welcome of their addition and
// every existing member applies each addition, so all of them stay at the
// administrator's revision.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "common/file.h"
#include "common/temp_dir.h"
#include "membership/membership.h"
#include "membership/test_keys.h"
#include "thread/governed.h"
#include "thread/snapshot.h"
#include "thread/governed_fixture.h"

namespace pt::testing {

inline const Bytes32 SEAL_KEY = filled(0x5a);

inline Bytes32 key_of(const Governed& governed) { return key_of(governed.agent); }

struct Party {
  Governed governed;
  std::string path;
};

class ThreadFixture {
 public:
  // The administrator and `members` joined members, nothing pending.
  explicit ThreadFixture(std::size_t members) {
    auto created = Governed::create(cli::new_agent(), EXPERIMENT_THREAD);
    EXPECT_TRUE(created.ok()) << created.error().text();
    if (!created) return;
    parties.push_back({std::move(created).take(), dir.file("p0.thread.enc")});
    save(0);
    for (std::size_t i = 0; i < members; ++i) join();
  }

  Governed& admin() { return parties[0].governed; }
  Governed& at(std::size_t i) { return parties[i].governed; }
  const std::string& path(std::size_t i) const { return parties[i].path; }
  Bytes32 key(std::size_t i) const { return key_of(parties[i].governed); }

  void save(std::size_t i) {
    auto saved = at(i).save(path(i), SEAL_KEY);
    EXPECT_TRUE(saved.ok()) << saved.error().text();
  }

  // The party's Thread as its file holds it.
  Result<Governed> reopen(std::size_t i) const {
    return Governed::restore(path(i), SEAL_KEY, key(0), EXPERIMENT_THREAD);
  }

  // An addition made durable by the administrator and left pending: the
  // [commit, Welcome] batch. The new member's agent waits in `joining`.
  std::vector<Bytes> add_pending(Change* change_out = nullptr) {
    joining = cli::new_agent();
    Change change = cli::invitation(admin(), joining);
    auto batch = admin().durable_add(change, cli::key_package(joining), path(0), SEAL_KEY);
    EXPECT_TRUE(batch.ok()) << batch.error().text();
    if (change_out != nullptr) *change_out = change;
    return batch.ok() ? std::move(batch).take() : std::vector<Bytes>{};
  }

  // A new member: added, the commit applied by every other member, the
  // batch acknowledged, the member joined from the Welcome. Returns its index.
  std::size_t join() {
    Change change;
    const std::vector<Bytes> batch = add_pending(&change);
    if (batch.size() != 2) return 0;
    for (std::size_t i = 1; i < parties.size(); ++i) {
      auto received = at(i).durable_receive(change, batch[0], path(i), SEAL_KEY);
      EXPECT_TRUE(received.ok()) << received.error().text();
    }
    acknowledge(0);
    Governed member = cli::from_welcome(std::move(joining), batch[1], key(0), admin().changes);
    const std::string file = dir.file("p" + std::to_string(parties.size()) + ".thread.enc");
    parties.push_back({std::move(member), file});
    save(parties.size() - 1);
    return parties.size() - 1;
  }

  // The administrator's acknowledgement of the party's pending batch.
  void acknowledge(std::size_t i) {
    auto acked = at(i).acknowledge_batch(at(i).delivery.pending_output, path(i), SEAL_KEY);
    EXPECT_TRUE(acked.ok()) << acked.error().text();
  }

  // The next Change after the administrator's head that removes `member`,
  // signed by the administrator.
  Change removal(const Bytes32& member) {
    Change change = next_change(admin().membership, ChangeAction::remove, member);
    auto signature = admin().agent.signer.sign(change_signing_bytes(change));
    EXPECT_TRUE(signature.ok());
    if (signature) change.signature = std::move(signature).take();
    return change;
  }

  // The removal of party `victim`, made durable by the administrator.
  std::vector<Bytes> remove(std::size_t victim, Change* change_out = nullptr) {
    Change change = removal(key(victim));
    auto batch = admin().apply_control(change, path(0), SEAL_KEY);
    EXPECT_TRUE(batch.ok()) << batch.error().text();
    if (change_out != nullptr) *change_out = change;
    return batch.ok() ? std::move(batch).take() : std::vector<Bytes>{};
  }

  // A stale pending file beside the party's Thread file: its next save fails.
  void block_saves(std::size_t i) const {
    std::ofstream(with_extension(path(i), "pending")) << "stale";
  }
  void unblock_saves(std::size_t i) const {
    auto cleared = snapshot::clear_pending(path(i));
    EXPECT_TRUE(cleared.ok());
  }

  TempDir dir;
  std::vector<Party> parties;  // [0] is the administrator
  Agent joining;
};

}  // namespace pt::testing
