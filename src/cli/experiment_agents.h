// Participants and governed Threads made for the built-in experiments (and
// for the tests and benchmarks that build on them): fresh agents, their
// KeyPackages and joins, and the invitations and joins of the governed
// experiment. They work on the program's own material only, so any failure
// ends the process.
#pragma once

#include <vector>

#include "common/bytes.h"
#include "membership/change.h"
#include "mls/messages.h"
#include "thread/agent.h"
#include "thread/governed.h"

namespace pt::cli {

// A fresh participant with a new signer stored in its storage, no group and
// an empty history.
Agent new_agent();

// A KeyPackage for the participant's credential; its private material goes
// into the participant's storage.
mls::KeyPackage key_package(Agent& agent);

// Joins the group of a serialized MLS message holding a Welcome, with the
// participant's settings; the new group replaces any previous one.
void join_welcome(Agent& agent, ByteView welcome);

// The administrator's next add Change for `member`, consented by it.
Change invitation(const Governed& admin, Agent& member);

// The experiment Thread of `agent`, joined from the Welcome of its addition,
// the last Change of `changes`.
Governed from_welcome(Agent agent, ByteView welcome, const Bytes32& administrator,
                      std::vector<Change> changes);

}  // namespace pt::cli
