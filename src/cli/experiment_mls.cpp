/*
 * Runs the plain MLS experiment on eight in-process agents. The steps work on one shared vector,
 * so each starts from the group state the previous step left. In order they cover a shared Welcome
 * join, every member sending with delivery in reverse order, replay and tampered-ciphertext
 * refusal, the removal of agents[7] with agents[6] catching up after a reload, and a late join.
 * reload_agent round-trips an agent through an encrypted file and checks that a wrong-key or
 * tampered load fails. Each step prints a PASS line, and any failed check ends the process.
 */
#include "cli/experiment_mls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/experiment_agents.h"
#include "cli/experiment_support.h"
#include "common/crypto.h"
#include "common/fatal.h"
#include "common/file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "mls/codec.h"
#include "thread/governed.h"
#include "thread/saved.h"
#include "thread/snapshot.h"

namespace pt::cli {
namespace {

constexpr std::size_t AGENT_COUNT = 8;

// A receive that must yield exactly `expected`.
void check_payload(Result<std::optional<Bytes>> received, std::string_view expected,
                   const char* step) {
  // must ends the run on an error; an ok result without a payload also fails, and the payload must
  // then match byte for byte.
  std::optional<Bytes> payload = must(std::move(received), step);
  if (!payload) fatal(std::string("missing payload: ") + step);
  if (as_text(*payload) != expected) {
    fatal(std::string("payload mismatch: ") + step + ": received " + byte_list(*payload) +
          ", expected " + byte_list(as_bytes(expected)));
  }
}

#define CHECK_PAYLOAD(received, expected) \
  check_payload((received), (expected), #received " at " PT_FILE_NAME ":" PT_STRINGIFY(__LINE__))

Bytes encode_message(const mls::MlsMessage& message) { return MUST(mls::encode(message)); }

Result<Bytes> read_whole(const std::string& path) {
  PT_ASSIGN_OR_RETURN(File file, open_file(path, O_RDONLY));
  // The read bound is one byte above snapshot::MAX_SEALED_BYTES.
  return read_bounded(file.get(), snapshot::MAX_SEALED_BYTES + 1);
}

Status write_whole(const std::string& path, ByteView bytes) {
  // Opened without O_CREAT, so the file must already exist; O_TRUNC drops the old bytes before the
  // rewrite.
  PT_ASSIGN_OR_RETURN(File file, open_file(path, O_WRONLY | O_TRUNC));
  return write_all(file.get(), bytes);
}


std::string observation(std::size_t i) { return "member " + std::to_string(i) + " observation"; }

// Eight agents; agents[0] creates the group and adds the other seven from one
// serialized Welcome.
void eight_members_join(std::vector<Agent>& agents) {
  for (std::size_t i = 0; i < AGENT_COUNT; ++i) agents.push_back(cli::new_agent());
  Agent& creator = agents[0];
  creator.group = MUST(mls::Group::create(*creator.provider, creator.signer, creator.credential,
                                          to_bytes(EXPERIMENT_THREAD), participant_config()));
  std::vector<mls::KeyPackage> packages;
  for (std::size_t i = 1; i < AGENT_COUNT; ++i) packages.push_back(cli::key_package(agents[i]));
  mls::CommitOutput added =
      MUST(creator.group->add_members(*creator.provider, creator.signer, packages));
  // The creator applies its own pending commit; the seven invitees join only through the one
  // serialized Welcome.
  MUST(creator.group->merge_pending_commit(*creator.provider));
  PT_CHECK(added.welcome.has_value());
  const Bytes welcome = encode_message(*added.welcome);
  for (std::size_t i = 1; i < AGENT_COUNT; ++i) cli::join_welcome(agents[i], welcome);
  for (const Agent& agent : agents) {
    // Every agent, the creator included, must count all eight members.
    const bool eight_members = agent.group && agent.group->member_count() == AGENT_COUNT;
    PT_CHECK(eight_members);
  }
  pass("PASS eight members joined using serialized Welcome");
}

void reverse_delivery_and_replay(std::vector<Agent>& agents) {
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i < AGENT_COUNT; ++i) {
    messages.push_back(MUST(agents[i].send(to_bytes(observation(i)))));
  }
  // i counts down from 7 to 0, so messages arrive in the reverse of their send order; each agent
  // skips its own message.
  for (std::size_t i = AGENT_COUNT; i-- > 0;) {
    for (std::size_t j = 0; j < AGENT_COUNT; ++j) {
      if (j != i) CHECK_PAYLOAD(agents[j].receive(messages[i]), observation(i));
    }
  }
  // agents[1] has already received messages[0] above, so it must refuse it again, and again after
  // a reload, which shows the replay state survives the disk round trip.
  const bool replay_refused = !agents[1].receive(messages[0]).ok();
  PT_CHECK(replay_refused);
  reload_agent(agents[1]);
  const bool replay_refused_after_reload = !agents[1].receive(messages[0]).ok();
  PT_CHECK(replay_refused_after_reload);
  pass("PASS concurrent senders, reverse delivery and replay refusal after storage reload");
}

void malformed_ciphertext(std::vector<Agent>& agents) {
  constexpr std::string_view TEXT = "valid after malformed packet";
  const Bytes message = MUST(agents[0].send(to_bytes(TEXT)));
  PT_CHECK(!message.empty());
  Bytes corrupted = message;
  corrupted.back() ^= 1;
  const bool corrupted_refused = !agents[1].receive(corrupted).ok();
  PT_CHECK(corrupted_refused);
  // The refused corrupt copy leaves agents[1] able to read the untouched original.
  CHECK_PAYLOAD(agents[1].receive(message), TEXT);
  pass("PASS malformed ciphertext refused without losing valid message");
}

// Returns the future message, which only the continuing members can read.
Bytes removal_and_catch_up(std::vector<Agent>& agents) {
  constexpr std::string_view FUTURE = "only continuing members may read this";
  Agent& creator = agents[0];
  Agent& removed = agents[7];
  const mls::LeafIndex removed_leaf = removed.group->own_leaf_index();
  mls::CommitOutput removal =
      MUST(creator.group->remove_members(*creator.provider, creator.signer, {removed_leaf}));
  MUST(creator.group->merge_pending_commit(*creator.provider));
  const Bytes commit = encode_message(removal.commit);
  // agents[1] to agents[5] apply the commit, which yields no payload; agents[6] stays behind as
  // the offline member.
  for (std::size_t i = 1; i <= 5; ++i) {
    const bool commit_gives_nothing = !MUST(agents[i].receive(commit)).has_value();
    PT_CHECK(commit_gives_nothing);
  }
  const Bytes future = MUST(creator.send(to_bytes(FUTURE)));
  const bool removed_cannot_read = !removed.receive(future).ok();
  PT_CHECK(removed_cannot_read);

  // agents[6] is reloaded before catching up, so it applies the commit from restored state.
  reload_agent(agents[6]);
  const bool offline_commit_gives_nothing = !MUST(agents[6].receive(commit)).has_value();
  PT_CHECK(offline_commit_gives_nothing);
  CHECK_PAYLOAD(agents[6].receive(future), FUTURE);
  for (std::size_t i = 1; i <= 5; ++i) {
    const bool continuing_member_reads = MUST(agents[i].receive(future)).has_value();
    PT_CHECK(continuing_member_reads);
  }

  // removed still sends in the old epoch, which continuing members refuse; its own group becomes
  // inactive only after it receives its removal commit.
  const Bytes stale = MUST(removed.send(to_bytes("stale member injection")));
  const bool stale_write_refused = !agents[1].receive(stale).ok();
  PT_CHECK(stale_write_refused);
  MUST(removed.receive(commit));
  const bool removed_group_inactive = !removed.group->is_active();
  PT_CHECK(removed_group_inactive);
  pass("PASS removed member cannot decrypt new epoch or write into it; offline member catches up");
  return future;
}

void late_join_and_reload(std::vector<Agent>& agents, const Bytes& future) {
  constexpr std::string_view WELCOME_TEXT = "welcome to the discussion";
  constexpr std::string_view REPLY = "new member reply after reload";
  Agent& creator = agents[0];
  Agent newcomer = cli::new_agent();
  const mls::KeyPackage package = cli::key_package(newcomer);
  mls::CommitOutput added =
      MUST(creator.group->add_members(*creator.provider, creator.signer, {package}));
  MUST(creator.group->merge_pending_commit(*creator.provider));
  // agents[1] to agents[6] apply the add; agents[7] was removed and receives nothing.
  for (std::size_t i = 1; i <= 6; ++i) MUST(agents[i].receive(encode_message(added.commit)));
  PT_CHECK(added.welcome.has_value());
  cli::join_welcome(newcomer, encode_message(*added.welcome));

  // future was sent before the newcomer joined, so it cannot be read.
  const bool earlier_history_unreadable = !newcomer.receive(future).ok();
  PT_CHECK(earlier_history_unreadable);
  CHECK_PAYLOAD(newcomer.receive(MUST(creator.send(to_bytes(WELCOME_TEXT)))), WELCOME_TEXT);

  // A message made straight from the MLS group, without send, carries no signed Event, and receive
  // must refuse it; the next real message still arrives.
  const mls::MlsMessage raw = MUST(creator.group->create_message(
      *creator.provider, creator.signer, as_bytes("not a signed Tavix Event")));
  const bool eventless_message_refused = !newcomer.receive(encode_message(raw)).ok();
  PT_CHECK(eventless_message_refused);
  const Bytes continues = MUST(creator.send(to_bytes("conversation continues")));
  const bool conversation_continues = MUST(newcomer.receive(continues)).has_value();
  PT_CHECK(conversation_continues);

  reload_agent(newcomer);
  // After its reload the newcomer can still send, and the creator reads the reply.
  CHECK_PAYLOAD(creator.receive(MUST(newcomer.send(to_bytes(REPLY)))), REPLY);
  pass("PASS late join excludes earlier history; signed Tavix Events survive encrypted disk "
       "reload");
}

}  // namespace

void reload_agent(Agent& agent) {
  // Each reload draws a new sealing key; the directory name joins the process id and the hex
  // public key, so each agent gets its own directory.
  Bytes32 key{};
  MUST(crypto::random_fill(key));
  const std::string dir = temp_root() + "/tavix-mls-" + std::to_string(::getpid()) + "-" +
                          hex_encode(agent.signer.public_key);
  if (::mkdir(dir.c_str(), 0777) != 0) fatal("reload directory: " + Error::last_os().text());
  const std::string path = dir + "/state";

  std::string saved_text;
  MUST(export_saved(agent)).serialize(saved_text);
  MUST(snapshot::save(path, key, as_bytes(saved_text)));
  const Bytes32 zero_key{};
  // A load with a key other than the sealing key must fail.
  const bool zero_key_refused = !snapshot::load(path, zero_key).ok();
  PT_CHECK(zero_key_refused);

  const Bytes sealed = MUST(read_whole(path));
  PT_CHECK(sealed.size() > snapshot::SNAPSHOT_NONCE_LEN);
  Bytes tampered = sealed;
  // The first byte after the nonce is flipped so that load fails; the original bytes are written
  // back before the real load.
  tampered[snapshot::SNAPSHOT_NONCE_LEN] ^= 1;
  MUST(write_whole(path, tampered));
  const bool tampered_refused = !snapshot::load(path, key).ok();
  PT_CHECK(tampered_refused);
  MUST(write_whole(path, sealed));

  const SecretBytes plaintext = MUST(snapshot::load(path, key));
  // The plaintext is parsed as one JSON Saved document and restored over the agent, replacing its
  // earlier state.
  Saved saved = MUST(json::parse_all(as_text(plaintext),
                                     [](json::Reader& r) { return Saved::deserialize(r); }));
  agent = MUST(restore_saved(std::move(saved)));

  std::error_code removed;
  std::filesystem::remove_all(dir, removed);
  if (removed) fatal("reload directory removal: " + removed.message());
}

// The steps share the agents and must run in this order.
void run_mls_experiment() {
  std::vector<Agent> agents;
  eight_members_join(agents);
  reverse_delivery_and_replay(agents);
  malformed_ciphertext(agents);
  const Bytes future = removal_and_catch_up(agents);
  late_join_and_reload(agents, future);
}

}  // namespace pt::cli
