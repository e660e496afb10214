/*
 * Builds participants for the experiments and ends the run through fatal on any failure, so
 * callers never see an error value. new_agent makes a provider, a stored signer and a basic
 * credential, and key_package and join_welcome work on such an agent. invitation pairs the
 * administrator's signed addition with the member's own consent signature over it. from_welcome
 * replays the Change log first, then joins the MLS group, applies the Thread's MLS settings and
 * finally checks the group roster against the replayed members.
 */
#include "cli/experiment_agents.h"

#include <limits>
#include <utility>

#include "common/fatal.h"
#include "mls/codec.h"

namespace pt::cli {

Agent new_agent() {
  Agent agent;
  agent.provider = std::make_unique<mls::Provider>();
  auto signer = mls::SignatureKeyPair::generate();
  if (!signer) fatal("signature key generation: " + signer.error().text());
  agent.signer = std::move(signer).take();
  agent.signer.store(agent.storage());
  agent.credential = basic_credential(agent.signer);
  return agent;
}

mls::KeyPackage key_package(Agent& agent) {
  auto built = mls::build_key_package(*agent.provider, agent.signer, agent.credential);
  if (!built) fatal("key package: " + built.error().text());
  return std::move(built).take();
}

void join_welcome(Agent& agent, ByteView welcome) {
  auto message = mls::decode_all<mls::MlsMessage>(welcome);
  if (!message) fatal("Welcome decode: " + message.error().text());
  const auto* body = message->message.get_if<mls::Welcome>();
  if (body == nullptr) fatal("expected Welcome");
  auto joined = mls::Group::join(*agent.provider, participant_config(), *body);
  if (!joined) fatal("join: " + joined.error().text());
  agent.group = std::move(joined).take();
}

Change invitation(const Governed& admin, Agent& member) {
  const Bytes& own = member.signer.public_key;
  // A public key of any length other than 32 bytes stops the run here, because it is copied into a
  // fixed Bytes32.
  PT_CHECK(own.size() == 32);
  Bytes32 key{};
  std::copy(own.begin(), own.end(), key.begin());
  // A revision already at the largest uint64_t has no next value, so the run ends before anything
  // is signed.
  if (admin.membership.revision == std::numeric_limits<std::uint64_t>::max()) {
    fatal("revision exhausted");
  }
  auto change = signed_addition(admin.membership, admin.agent.signer, key);
  if (!change) fatal("sign invitation: " + change.error().text());
  // The consent signs bytes derived from the already signed Change, so it must come after
  // signed_addition and is stored into that Change afterwards.
  auto consent = member.signer.sign(join_consent_bytes(*change));
  if (!consent) fatal("sign consent: " + consent.error().text());
  change->consent = std::move(consent).take();
  return std::move(change).take();
}

Governed from_welcome(Agent agent, ByteView welcome, const Bytes32& administrator,
                      std::vector<Change> changes) {
  PT_CHECK(changes.size() <= MAX_CHANGES);
  auto membership = replay_log(EXPERIMENT_THREAD, administrator, changes);
  if (!membership) fatal("membership replay: " + membership.error().text());
  // The log is replayed before the join, so a bad log ends the run before any group state is
  // built.
  join_welcome(agent, welcome);
  auto configured = agent.group->set_config(*agent.provider, thread_mls_config());
  if (!configured) fatal("join settings: " + configured.error().text());
  Governed governed;
  governed.agent = std::move(agent);
  governed.membership = std::move(membership).take();
  governed.administrator = administrator;
  governed.changes = std::move(changes);
  // check_roster receives the finished Governed and the replayed member list.
  auto roster = check_roster(governed, governed.membership.members);
  if (!roster) fatal("roster: " + roster.error().text());
  return governed;
}

}  // namespace pt::cli
