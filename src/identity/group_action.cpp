/*
 * Opens an identity directory and runs a group action on it, making a first join crash-safe
 * through a sealed journal. join seals the new group text and the post-join identity into
 * join.enc. It then applies them through recover_join, the same step open_identity runs before it
 * loads the identity, so an interrupted join finishes on the next open. Other action words go to
 * apply_thread_action.
 */
#include "identity/group_action.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json_record.h"
#include "mls/provider.h"
#include "thread/dispatcher.h"
#include "thread/governed.h"
#include "thread/records.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

// One description of the journal's JSON fields, used by both serialize and deserialize.
constexpr auto JOURNAL = json::record<JoinJournal>(
    "JoinJournal", json::field("thread", &JoinJournal::thread),
    json::field("group", &JoinJournal::group), json::field("identity", &JoinJournal::identity));

constexpr const char* HEX_REFUSAL = "expected 64 hexadecimal characters";

Result<Bytes32> hex_argument(std::string_view text) {
  auto value = parse_hex32(text);
  if (!value) return Error::other(HEX_REFUSAL);
  return *value;
}

// The identity after a join: only the signature key pair in its storage.
IdentityState post_join_identity(const Agent& agent) {
  // A fresh provider holds only what the signer stores into it, so nothing else of the old storage
  // carries over.
  mls::Provider fresh;
  agent.signer.store(fresh.storage());
  IdentityState state;
  state.public_key = agent.signer.public_key;
  state.values = fresh.storage().pairs();
  return state;
}

Result<json::AnswerText> join(const std::string& dir, OpenedIdentity& opened, const Bytes32& thread,
                            const Bytes32& administrator, ByteView input) {
  if (!opened.identity.pending_package) return Error::other("no pending KeyPackage");
  PT_ASSIGN_OR_RETURN(JoinBundle bundle, parse_record<JoinBundle>(as_text(input)));
  // Copied because bundle is moved into import_welcome below; the receipt is made over these
  // bytes.
  const Bytes welcome = bundle.welcome;
  JoinJournal journal;
  journal.thread = thread;
  // Taken before import_welcome moves the agent away, while the signer is still there.
  journal.identity = post_join_identity(opened.identity.agent);
  PT_ASSIGN_OR_RETURN(journal.group, import_welcome(std::move(opened.identity.agent),
                                                    std::move(bundle), thread, administrator));

  const std::string journal_path = dir_entry(dir, JOIN_JOURNAL_FILE);
  PT_TRY(snapshot::clear_pending(journal_path));
  PT_ASSIGN_OR_RETURN(const SecretBytes journal_bytes, encode_join_journal(journal));
  // From this save on the join is decided; a crash after it is finished by recover_join at the
  // next open.
  PT_TRY(snapshot::save(journal_path, opened.key.bytes(), journal_bytes));

  // Applies the journal through the recovery path, then reloads so that opened holds what was
  // actually written.
  PT_TRY(recover_join(dir, opened.key.bytes()));
  PT_ASSIGN_OR_RETURN(opened.identity, load_identity(dir, opened.key.bytes()));
  PT_ASSIGN_OR_RETURN(DeliveryReceipt receipt,
                      make_receipt(opened.identity.agent, thread, welcome));
  return json::AnswerObject().add("joined", hex_encode(thread)).add("receipt", receipt).finish();
}

}  // namespace

void JoinJournal::serialize(std::string& out) const { JOURNAL.write(out, *this); }

Result<JoinJournal> JoinJournal::deserialize(json::Reader& reader) { return JOURNAL.read(reader); }

Result<SecretBytes> encode_join_journal(const JoinJournal& journal) {
  // Reserved past the largest snapshot so that the string does not reallocate and leave an unwiped
  // copy behind.
  SecretText text(snapshot::MAX_SNAPSHOT_BYTES + 1);
  journal.serialize(text.str());
  return to_secret(text.bytes());
}

Result<OpenedIdentity> open_identity(const std::string& dir) {
  PT_TRY(check_identity_dir(dir));
  OpenedIdentity opened;
  // Taken before the key is loaded and recovery runs, as recover_join requires, and kept in the
  // returned value.
  PT_ASSIGN_OR_RETURN(opened.lock, snapshot::lock(dir_entry(dir, IDENTITY_FILE)));
  PT_ASSIGN_OR_RETURN(opened.key, load_wrapping_key(dir));
  PT_TRY(recover_join(dir, opened.key.bytes()));
  PT_ASSIGN_OR_RETURN(opened.identity, load_identity(dir, opened.key.bytes()));
  return opened;
}

Status recover_join(const std::string& dir, const Bytes32& key) {
  const std::string journal_path = dir_entry(dir, JOIN_JOURNAL_FILE);
  if (!is_present(journal_path)) return {};
  PT_TRY(check_owner_only_file(journal_path));
  PT_ASSIGN_OR_RETURN(const SecretBytes plaintext, snapshot::load(journal_path, key));
  PT_ASSIGN_OR_RETURN(const JoinJournal journal,
                      json::parse_all(as_text(plaintext), JoinJournal::deserialize));

  const std::string path = thread_path(dir, journal.thread);
  // Held until return, across the write or the check of the thread file.
  PT_ASSIGN_OR_RETURN(const File thread_lock, snapshot::lock(path));
  PT_TRY(snapshot::clear_pending(dir_entry(dir, IDENTITY_FILE)));
  PT_TRY(save_identity(dir, key, journal.identity));

  // Recovery can run again after a partial one. An existing thread file must then hold exactly the
  // journal's group text; otherwise recovery stops and the journal stays.
  if (!is_present(path)) {
    PT_TRY(snapshot::clear_pending(path));
    PT_TRY(snapshot::save(path, key, journal.group));
  } else {
    PT_ASSIGN_OR_RETURN(const SecretBytes existing, snapshot::load(path, key));
    if (existing != journal.group) {
      return Error::other("join recovery conflicts with existing group");
    }
  }
  // The journal goes only after the identity and the thread are saved, and the directory sync
  // makes the removal durable. A crash before it reruns recovery.
  if (::unlink(journal_path.c_str()) != 0) return Error::last_os();
  return fsync_dir(dir);
}

Result<json::AnswerText> run_group_action(std::string_view action, const std::string& dir,
                                        std::string_view thread_text,
                                        std::string_view administrator_text, ByteView input) {
  // Checked before any parsing or opening; exactly MAX_GROUP_INPUT bytes is accepted.
  if (input.size() > MAX_GROUP_INPUT) return Error::other("group input capacity");
  PT_ASSIGN_OR_RETURN(Bytes32 thread, hex_argument(thread_text));
  PT_ASSIGN_OR_RETURN(Bytes32 administrator, hex_argument(administrator_text));
  PT_ASSIGN_OR_RETURN(OpenedIdentity opened, open_identity(dir));
  std::string_view word = action;
  // A thread file that is already present means the join happened, so the thread gets a
  // join-receipt instead.
  if (action == "join") {
    if (!is_present(thread_path(dir, thread))) {
      return join(dir, opened, thread, administrator, input);
    }
    word = "join-receipt";
  }
  return apply_thread_action(word, dir, opened.key.bytes(), thread, administrator, input);
}

}  // namespace pt
