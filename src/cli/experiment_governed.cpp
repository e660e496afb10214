/*
 * Scripts the governed experiment end to end. membership_in_memory takes an owner, bob and charlie
 * through adds, forged or altered input and a departure, and checkpoint seals bob's Thread.
 * governed_experiment then uses one random sealing key for every file in a per-process directory.
 * It injects storage failures by writing the file named by with_extension(path, "pending"), and
 * checks that a failed save fences the Thread in memory while the file keeps its old revision. The
 * same files then serve the TCP worker on a thread and a child copy of the program. CHECK_EQUAL
 * and CHECK_FAILS end the process on failure, naming the expression and its place.
 */
#include "cli/experiment_governed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/blocking_socket.h"
#include "cli/experiment_agents.h"
#include "cli/experiment_network_worker.h"
#include "cli/experiment_support.h"
#include "common/utf8.h"
#include "common/crypto.h"
#include "common/file.h"
#include "common/process.h"
#include "thread/governed.h"
#include "thread/snapshot.h"
#include "thread/worker.h"

namespace pt::cli {
namespace {

// Printable forms for the equality checks.
std::string describe(std::uint64_t value) { return std::to_string(value); }
std::string describe(const Membership& value) { return debug_text(value); }
std::string describe(const Bytes& value) { return byte_list(value); }
// Formats each entry with byte_list and joins them with commas inside brackets; an empty list
// gives "[]".
std::string describe(const std::vector<Bytes>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += byte_list(values[i]);
  }
  return out + "]";
}

// Ends the process showing both sides of a failed equality check.
[[noreturn]] void equality_check_failed(const char* place, const std::string& left,
                                        const std::string& right) {
  fatal(std::string("equality check failed: ") + place + ": left " + left + ", right " + right);
}

// Compares with ==, so T needs that operator and a describe overload; both sides are formatted
// only when they differ.
template <class T>
void check_equal(const T& left, const T& right, const char* place) {
  if (!(left == right)) equality_check_failed(place, describe(left), describe(right));
}

// The failure text names both expressions as written, plus the place built from PT_FILE_NAME and
// the line number.
#define CHECK_EQUAL(left, right) \
  check_equal((left), (right), #left " == " #right " at " PT_FILE_NAME ":" PT_STRINGIFY(__LINE__))

// A step that must fail: its success ends the process, naming the step.
void check_refused(bool ok, const char* step) {
  if (ok) fatal(std::string("check failed: must be refused: ") + step);
}

// Only asks whether the Result is ok; the error itself is discarded, and a success ends the run.
#define CHECK_FAILS(expr) \
  check_refused((expr).ok(), #expr " at " PT_FILE_NAME ":" PT_STRINGIFY(__LINE__))

Bytes32 key_of(const Agent& agent) {
  Bytes32 key{};
  const Bytes& own = agent.signer.public_key;
  // A key of a length other than key.size() stops the run instead of being copied.
  PT_CHECK(own.size() == key.size());
  std::copy(own.begin(), own.end(), key.begin());
  return key;
}

// Flipping the lowest bit of the first signature byte gives a Change that differs only in its
// signature, so a refusal shows that the signature is checked.
Change with_signature_bit_flipped(Change change) {
  PT_CHECK(!change.signature.empty());
  change.signature[0] ^= 1;
  return change;
}

// `last` picks the final byte, otherwise the first; e.g. {0x10, 0x20} with last true becomes
// {0x10, 0x21}.
Bytes with_bit_flipped(Bytes bytes, bool last) {
  PT_CHECK(!bytes.empty());
  (last ? bytes.back() : bytes.front()) ^= 1;
  return bytes;
}

// A member's own departure, next after `membership`.
Change departure_of(const Membership& membership, const Agent& member) {
  // next_change builds the following revision, so a revision at UINT64_MAX is stopped first; the
  // leave is signed by the leaving member itself, not by the administrator.
  PT_CHECK(membership.revision != UINT64_MAX);
  Change change = next_change(membership, ChangeAction::leave, key_of(member));
  change.signature = MUST(member.signer.sign(change_signing_bytes(change)));
  return change;
}

std::uint64_t epoch_of(const Governed& governed) {
  // Requires a joined group, since the epoch is read from it.
  PT_CHECK(governed.agent.group.has_value());
  return governed.agent.group->epoch();
}

std::uint64_t history_length(const Governed& governed) { return governed.agent.history.size(); }

// Files of the run.
void write_file(const std::string& path, std::string_view text) {
  // Creates the file with owner-only mode 0600, or truncates any earlier content.
  File file = MUST(open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  MUST(write_all(file.get(), as_bytes(text)));
}

// In this experiment a pending file beside a Thread file is what makes the next save of that
// Thread fail.
void inject_pending(const std::string& path, std::string_view text) {
  write_file(with_extension(path, "pending"), text);
}

void remove_pending(const std::string& path) {
  const std::string pending = with_extension(path, "pending");
  // A missing pending file is an error as well, so each removal must follow an injection.
  if (::unlink(pending.c_str()) != 0) fatal("remove " + pending + ": " + Error::last_os().text());
}

void copy_file(const std::string& from, const std::string& to) {
  File source = MUST(open_file(from, O_RDONLY));
  // The read bound is one byte above snapshot::MAX_SEALED_BYTES; O_EXCL makes the copy fail if the
  // target already exists.
  const Bytes bytes = MUST(read_bounded(source.get(), snapshot::MAX_SEALED_BYTES + 1));
  File target = MUST(open_file(to, O_WRONLY | O_CREAT | O_EXCL, 0600));
  MUST(write_all(target.get(), bytes));
}


// Far more than the worker mode ever prints on either stream.
constexpr std::size_t WORKER_OUTPUT_LIMIT = 1 << 20;

// Starts the program itself with `arguments`, writes `input` to its standard
// input and collects both output streams until the child closes them.
process::Outcome run_self(const std::vector<std::string>& arguments, ByteView input) {
  // The child's standard error goes into a new pipe.
  process::Pipe err = MUST(process::make_pipe());
  // /proc/self/exe names the running binary on Linux, so the child is this same program.
  process::Child child = MUST(process::spawn("/proc/self/exe", arguments, err.write.get()));
  // The parent closes its own write end, so the read end reaches end of file once the child closes
  // its copy.
  err.write.reset();
  return MUST(process::communicate(child, input, std::move(err.read), WORKER_OUTPUT_LIMIT));
}

// Sends one commit to the TCP worker; the whole reply must equal `expected`.
void send_network_commit(std::uint16_t port, const Change& change, ByteView wire,
                         std::string_view expected) {
  const Bytes reply = MUST(exchange_network_commit(port, change, wire));
  // The whole reply is compared, so an empty `expected` demands an empty reply, as in the
  // lost-acknowledgement step.
  CHECK_EQUAL(reply, to_bytes(expected));
}

Governed restore(const std::string& path, const Bytes32& key, const Bytes32& administrator) {
  // Always restores as EXPERIMENT_THREAD; any failure ends the run.
  return MUST(Governed::restore(path, key, administrator, EXPERIMENT_THREAD));
}

// checkpoint holds bob's sealed Thread, durable the administrator's, receiver the invitee's, and
// network the copy the TCP worker uses, all inside dir.
struct Paths {
  std::string dir;
  std::string checkpoint;
  std::string durable;
  std::string receiver;
  std::string network;
};

Paths make_dir() {
  Paths paths;
  // The process id gives each running process its own directory; mkdir fails if the directory
  // already exists, which ends the run.
  paths.dir = temp_root() + "/tavix-governed-" + std::to_string(::getpid());
  if (::mkdir(paths.dir.c_str(), 0700) != 0) {
    fatal("governed directory: " + Error::last_os().text());
  }
  paths.checkpoint = paths.dir + "/checkpoint";
  paths.durable = paths.dir + "/durable";
  paths.receiver = paths.dir + "/receiver";
  paths.network = paths.dir + "/network";
  return paths;
}

// Membership in memory: bob and charlie join owner's Thread from Welcomes
// and follow its commits; a forged invitation, a KeyPackage that is not the
// invited one and an altered commit are refused and change nothing; after
// charlie's departure only bob reads owner's messages. Returns bob, whose
// Thread is then sealed.
Governed membership_in_memory() {
  Governed owner = MUST(Governed::create(cli::new_agent(), EXPERIMENT_THREAD));

  Agent bob_agent = cli::new_agent();
  const Change bob_invitation = cli::invitation(owner, bob_agent);
  const std::vector<Bytes> out = MUST(owner.add(bob_invitation, cli::key_package(bob_agent)));
  // The commit comes first and the Welcome second, as out[0] and out[1] are used below, so at
  // least two outputs are needed.
  PT_CHECK(out.size() >= 2);
  // bob replays a copy of owner's Change log, whose last entry is his own addition.
  Governed bob = cli::from_welcome(std::move(bob_agent), out[1], owner.administrator,
                                        clone_changes(owner.changes));

  Agent charlie_agent = cli::new_agent();
  const Change charlie_invitation = cli::invitation(owner, charlie_agent);
  const std::vector<Bytes> out2 =
      MUST(owner.add(charlie_invitation, cli::key_package(charlie_agent)));
  PT_CHECK(out2.size() >= 2);
  // The forged copy must be refused before the genuine Change is applied to the same commit.
  CHECK_FAILS(bob.receive_commit(with_signature_bit_flipped(charlie_invitation), out2[0]));
  MUST(bob.receive_commit(charlie_invitation, out2[0]));
  CHECK_EQUAL(bob.membership, owner.membership);
  Governed charlie = cli::from_welcome(std::move(charlie_agent), out2[1],
                                            owner.administrator, clone_changes(owner.changes));

  Agent d_agent = cli::new_agent();
  Agent e_agent = cli::new_agent();
  const Membership before = owner.membership;
  const std::uint64_t epoch_before = epoch_of(owner);
  const Change d_invitation = cli::invitation(owner, d_agent);
  // e_agent's KeyPackage does not belong to the invited d_agent, so the add must fail and leave
  // owner's membership and epoch unchanged. The same invitation then succeeds with d_agent's own
  // package.
  CHECK_FAILS(owner.add(d_invitation, cli::key_package(e_agent)));
  CHECK_EQUAL(owner.membership, before);
  CHECK_EQUAL(epoch_of(owner), epoch_before);
  const std::vector<Bytes> out3 = MUST(owner.add(d_invitation, cli::key_package(d_agent)));
  PT_CHECK(!out3.empty());

  // A commit with its last byte flipped must be refused; the intact commit then applies for both
  // bob and charlie.
  CHECK_FAILS(bob.receive_commit(d_invitation, with_bit_flipped(out3[0], true)));
  MUST(bob.receive_commit(d_invitation, out3[0]));
  MUST(charlie.receive_commit(d_invitation, out3[0]));

  // charlie signs his own leave, built on owner's current membership.
  const Change departure = departure_of(owner.membership, charlie.agent);
  const std::vector<Bytes> out4 = MUST(owner.remove(departure));
  PT_CHECK(!out4.empty());
  MUST(bob.receive_commit(departure, out4[0]));

  const Bytes message = MUST(owner.agent.send(to_bytes("after authorized departure")));
  // After removal charlie can no longer read owner's next message, while bob's receive yields a
  // payload.
  CHECK_FAILS(charlie.agent.receive(message));
  const bool remaining_member_reads = MUST(bob.agent.receive(message)).has_value();
  PT_CHECK(remaining_member_reads);
  return bob;
}

// Sealing: bob's Thread restores with its own administrator key only; a save
// over an injected pending file fails and leaves the file as it was.
void checkpoint(const Governed& bob, const Paths& paths, const Bytes32& key) {
  MUST(bob.save(paths.checkpoint, key));
  CHECK_EQUAL(restore(paths.checkpoint, key, bob.administrator).membership, bob.membership);
  const Bytes32 zero_administrator{};
  // A restore with an administrator key other than bob's must fail.
  CHECK_FAILS(Governed::restore(paths.checkpoint, key, zero_administrator, EXPERIMENT_THREAD));
  inject_pending(paths.checkpoint, "injected storage failure");
  // With the pending file in place the save must fail, and the following restore shows that the
  // file still holds the same membership.
  CHECK_FAILS(bob.save(paths.checkpoint, key));
  CHECK_EQUAL(restore(paths.checkpoint, key, bob.administrator).membership, bob.membership);
}

}  // namespace

void receive_in_fresh_process(const std::string& path, const Bytes32& key,
                              const Bytes32& administrator, const Change& change, ByteView wire) {
  // Key, administrator, Change and commit bytes are serialized onto the child's standard input;
  // the path goes on its command line after --receive-checkpoint.
  ReceiveRequest request;
  request.key = key;
  request.administrator = administrator;
  request.change = change;
  request.wire = to_bytes(wire);
  std::string input;
  request.serialize(input);
  const process::Outcome child = run_self({"--receive-checkpoint", path}, as_bytes(input));
  if (!child.status.success()) {
    // The child's standard error is shown, decoded lossily as UTF-8.
    fatal("worker failed: " + utf8_lossy(child.err));
  }
  CHECK_EQUAL(child.out, to_bytes("committed\n"));
}

void governed_experiment() {
  // One sealing key for every file of the run, drawn fresh for each run.
  Bytes32 key{};
  // Every file of this run is sealed with this one key, so each restore below must use it.
  MUST(crypto::random_fill(key));

  // Memberships agree in memory and refuse forged or altered input.
  const Governed bob = membership_in_memory();

  // A sealed Thread restores as it was saved.
  const Paths paths = make_dir();
  checkpoint(bob, paths, key);

  // An add whose save fails fences the Thread and leaves the file at the
  // old revision; after a restore the add is durable.
  Governed durable = MUST(Governed::create(cli::new_agent(), EXPERIMENT_THREAD));
  const Bytes32 administrator = durable.administrator;
  // durable is saved at revision 0 before any add; this is the state the failed add must leave in
  // place.
  MUST(durable.save(paths.durable, key));
  Agent invitee = cli::new_agent();
  const Change invitation = cli::invitation(durable, invitee);
  inject_pending(paths.durable, "injected failure");
  // Once the durable add fails, the same Thread refuses even a preview, which is the fence; only a
  // restored copy may continue.
  CHECK_FAILS(durable.durable_add(invitation, cli::key_package(invitee), paths.durable, key));
  CHECK_FAILS(durable.preview(invitation));
  Governed reopened = restore(paths.durable, key, administrator);
  CHECK_EQUAL(reopened.membership.revision, std::uint64_t{0});
  // With the pending file gone, the restored Thread repeats the add; the file moves to revision 1
  // and lists the add's outputs as pending output.
  remove_pending(paths.durable);
  const std::vector<Bytes> out =
      MUST(reopened.durable_add(invitation, cli::key_package(invitee), paths.durable, key));
  PT_CHECK(out.size() >= 2);
  {
    const Governed fresh = restore(paths.durable, key, administrator);
    CHECK_EQUAL(fresh.delivery.pending_output, out);
    CHECK_EQUAL(fresh.membership.revision, std::uint64_t{1});
  }
  // The invitee joins from the Welcome and saves its own file at revision 1.
  Governed receiving = cli::from_welcome(std::move(invitee), out[1], administrator,
                                              clone_changes(reopened.changes));
  MUST(receiving.save(paths.receiver, key));
  // After acknowledge_batch, later pending_output checks list only newer outputs, as in the {sent}
  // check below.
  MUST(reopened.acknowledge_batch(out, paths.durable, key));

  // A received commit whose save fails fences the member and applies
  // nothing on disk.
  Agent third = cli::new_agent();
  const Change third_invitation = cli::invitation(reopened, third);
  const std::vector<Bytes> third_out =
      MUST(reopened.durable_add(third_invitation, cli::key_package(third), paths.durable, key));
  PT_CHECK(!third_out.empty());
  const Bytes& third_commit = third_out[0];
  inject_pending(paths.receiver, "receive failure");
  // The first receive fails on its save, and the repeat fails because the member is now fenced;
  // the restored file stays at revision 1.
  CHECK_FAILS(receiving.durable_receive(third_invitation, third_commit, paths.receiver, key));
  CHECK_FAILS(receiving.durable_receive(third_invitation, third_commit, paths.receiver, key));
  receiving = restore(paths.receiver, key, administrator);
  CHECK_EQUAL(receiving.membership.revision, std::uint64_t{1});
  remove_pending(paths.receiver);
  // The network file starts as the receiver at revision 1, so the worker can apply the third
  // invitation.
  copy_file(paths.receiver, paths.network);

  // The TCP worker refuses an oversized frame and a forged Change, keeps a
  // commit whose acknowledgement was lost and acknowledges its exact retry.
  Listener listener = MUST(listen_loopback());
  const std::uint16_t port = listener.port;
  // worker_result is written by the worker thread and read only after join.
  Status worker_result;
  // The listening socket moves into the worker's context, so this thread keeps only the port.
  std::thread worker([&worker_result, context = WorkerContext{std::move(listener.socket),
                                                              paths.network, key,
                                                              administrator}]() mutable {
    worker_result = experiment_worker_server(std::move(context));
  });
  {
    File raw = MUST(connect_loopback(port, CLIENT_TIMEOUT_SECONDS));
    // These bytes are the oversized frame; the reply must be exactly the two bytes "NO".
    const Bytes oversized = {0xFF, 0xFF, 0xFF, 0xFF};
    MUST(send_all(raw.get(), oversized));
    CHECK_EQUAL(MUST(receive_exact(raw.get(), 2)), to_bytes("NO"));
  }
  // Order matters: the forged Change gets "NO", the first genuine send commits but gets an empty
  // reply, standing for a lost acknowledgement, and the exact retry gets "OK" while the file ends
  // at revision 2.
  send_network_commit(port, with_signature_bit_flipped(third_invitation), third_commit, "NO");
  send_network_commit(port, third_invitation, third_commit, "");
  send_network_commit(port, third_invitation, third_commit, "OK");
  worker.join();
  // The worker's own Status is checked only after the thread has finished.
  MUST(std::move(worker_result));
  pass("PASS TCP oversized/forged refusal, commit-before-lost-ack and exact retry");
  CHECK_EQUAL(restore(paths.network, key, administrator).membership.revision, std::uint64_t{2});

  // The Thread lock excludes a second holder; a child process applies and
  // persists a commit, and a repeat keeps the committed epoch.
  {
    // The lock lives only inside this block; a second lock on the same file must fail, and the
    // File is destroyed before the child process runs.
    File lock = MUST(snapshot::lock(paths.receiver));
    CHECK_FAILS(snapshot::lock(paths.receiver));
  }
  // The child applies the third commit to the receiver file while the in-memory receiving Thread
  // is still at revision 1.
  receive_in_fresh_process(paths.receiver, key, administrator, third_invitation, third_commit);
  CHECK_EQUAL(restore(paths.receiver, key, administrator).membership.revision, std::uint64_t{2});
  pass("PASS fresh process applies and persists received membership commit");
  // Receiving the same commit again succeeds; after a restore, another repeat and another child
  // both leave the epoch unchanged.
  MUST(receiving.durable_receive(third_invitation, third_commit, paths.receiver, key));
  receiving = restore(paths.receiver, key, administrator);
  const std::uint64_t epoch = epoch_of(receiving);
  MUST(receiving.durable_receive(third_invitation, third_commit, paths.receiver, key));
  CHECK_EQUAL(epoch_of(receiving), epoch);
  receive_in_fresh_process(paths.receiver, key, administrator, third_invitation, third_commit);
  CHECK_EQUAL(epoch_of(restore(paths.receiver, key, administrator)), epoch);
  pass("PASS separate-process duplicate receive preserves committed epoch");

  // Messages: an altered commit and a commit on the message path are
  // refused, a repeated message is recorded once, a send or receive whose
  // save fails fences and loses nothing; a member's departure is received.
  CHECK_FAILS(receiving.durable_receive(third_invitation, with_bit_flipped(third_commit, false),
                                        paths.receiver, key));
  // Acknowledging third_out leaves only the next message as pending output.
  MUST(reopened.acknowledge_batch(third_out, paths.durable, key));
  constexpr std::string_view DISCUSSION = "durable private discussion";
  const Bytes sent = MUST(reopened.durable_send_message(as_bytes(DISCUSSION), paths.durable, key));
  MUST(receiving.durable_receive_message(sent, paths.receiver, key));
  {
    // A restored copy receives the same message again; the history keeps its length, and its last
    // entry is the discussion text.
    Governed again = restore(paths.receiver, key, administrator);
    const std::uint64_t length = history_length(again);
    MUST(again.durable_receive_message(sent, paths.receiver, key));
    CHECK_EQUAL(history_length(again), length);
    PT_CHECK(!again.agent.history.empty());
    CHECK_EQUAL(again.agent.history.back().payload, to_bytes(DISCUSSION));
  }
  // The sender's file lists exactly the one unacknowledged message.
  CHECK_EQUAL(restore(paths.durable, key, administrator).delivery.pending_output,
              std::vector<Bytes>{sent});
  MUST(reopened.acknowledge_batch({sent}, paths.durable, key));
  // A commit passed to the message path must be refused.
  CHECK_FAILS(receiving.durable_receive_message(third_commit, paths.receiver, key));

  const std::uint64_t sender_length = history_length(reopened);
  inject_pending(paths.durable, "message send failure");
  // As with adds, a failed send fences the sender, so the second send fails too, and the restored
  // Thread has the history length from before.
  CHECK_FAILS(reopened.durable_send_message(to_bytes("retry after disk failure"),
                                            paths.durable, key));
  CHECK_FAILS(reopened.durable_send_message(to_bytes("must be fenced"), paths.durable, key));
  reopened = restore(paths.durable, key, administrator);
  CHECK_EQUAL(history_length(reopened), sender_length);
  remove_pending(paths.durable);
  const Bytes retry =
      MUST(reopened.durable_send_message(to_bytes("retry after disk failure"), paths.durable, key));

  const std::uint64_t receiver_length = history_length(receiving);
  inject_pending(paths.receiver, "message receive failure");
  // The same holds on the receiving side: both receives fail, and after restore and removal of the
  // pending file the retry adds exactly one history entry.
  CHECK_FAILS(receiving.durable_receive_message(retry, paths.receiver, key));
  CHECK_FAILS(receiving.durable_receive_message(retry, paths.receiver, key));
  receiving = restore(paths.receiver, key, administrator);
  CHECK_EQUAL(history_length(receiving), receiver_length);
  remove_pending(paths.receiver);
  MUST(receiving.durable_receive_message(retry, paths.receiver, key));
  CHECK_EQUAL(history_length(receiving), receiver_length + 1);
  MUST(reopened.acknowledge_batch({retry}, paths.durable, key));

  const Change departure = departure_of(reopened.membership, receiving.agent);
  // receiving signs its own leave; apply_control takes this Change without a KeyPackage.
  const std::vector<Bytes> out5 = MUST(reopened.apply_control(departure, paths.durable, key));
  PT_CHECK(!out5.empty());
  MUST(receiving.durable_receive(departure, out5[0], paths.receiver, key));
  {
    const Governed departed = restore(paths.receiver, key, administrator);
    // The departed member's group must still exist but be inactive.
    const bool departed_group_inactive =
        departed.agent.group.has_value() && !departed.agent.group->is_active();
    PT_CHECK(departed_group_inactive);
  }
  // Receiving the departure again still succeeds, and the durable file keeps out5 unacknowledged
  // as its pending output.
  MUST(receiving.durable_receive(departure, out5[0], paths.receiver, key));
  CHECK_EQUAL(restore(paths.durable, key, administrator).delivery.pending_output, out5);

  std::error_code removed;
  // Removes the whole run directory; a failed removal ends the run before the final PASS line.
  std::filesystem::remove_all(paths.dir, removed);
  if (removed) fatal("governed directory removal: " + removed.message());
  pass("PASS authorized MLS membership, rejected-commit rollback and combined policy/key "
       "checkpoint");
}

}  // namespace pt::cli
