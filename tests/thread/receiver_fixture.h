// A member's sealed Thread file and the next commit of its administrator,
// for the tests of the locked checkpoint receive and of the TCP worker.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "common/temp_dir.h"
#include "membership/test_keys.h"
#include "thread/governed_fixture.h"
#include "thread/worker.h"

namespace pt::testing {

// Builds a two-member thread and saves the member's state, sealed under `key`, at `path`. The
// administrator then adds a third member without the saved member seeing it, and keeps that Change
// and its first commit wire for receive_checkpoint.
struct ReceiverFile {
  TempDir dir;
  Bytes32 key = filled(7);
  Governed admin = created_thread();
  // Fields initialise in declaration order, so dir already exists when path names a file inside
  // it.
  std::string path = dir.file("receiver");
  Change change;
  Bytes wire;

  ReceiverFile() {
    Agent member = cli::new_agent();
    const std::vector<Bytes> joined = add_member(admin, member);
    EXPECT_EQ(joined.size(), 2u);
    // A short join has already been recorded as a failure; returning early leaves change and wire
    // empty.
    if (joined.size() < 2) return;
    const Governed receiving = cli::from_welcome(std::move(member), joined[1],
                                                      admin.administrator,
                                                      clone_changes(admin.changes));
    EXPECT_TRUE(receiving.save(path, key).ok());
    Agent third = cli::new_agent();
    const std::vector<Bytes> added = add_member(admin, third);
    change = admin.changes.back();
    if (!added.empty()) wire = added[0];
  }

  Governed restored() const {
    auto governed = Governed::restore(path, key, admin.administrator, EXPERIMENT_THREAD);
    EXPECT_TRUE(governed.ok()) << governed.error().text();
    // Falls back to a fresh thread so a failed restore shows as a test failure rather than a
    // crash.
    return governed ? std::move(governed).take() : created_thread();
  }

  Status receive() const {
    auto lock = receive_checkpoint(path, key, admin.administrator, change, wire);
    if (!lock) return lock.error();
    return {};
  }
};

}  // namespace pt::testing
