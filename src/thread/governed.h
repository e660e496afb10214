// A governed Thread in memory: its MLS participant, its current membership
// (rebuilt from the log, never stored) and the delivery bookkeeping; the
// sealed Checkpoint it lives in on disk; and the operations that create,
// join, change and message it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "common/secret.h"
#include "membership/change.h"
#include "membership/membership.h"
#include "mls/group.h"
#include "mls/messages.h"
#include "thread/agent.h"
#include "thread/delivery_book.h"
#include "thread/records.h"
#include "thread/saved.h"

namespace pt {

// Changes in the membership log: every restore replays and checks each of
// them, so the log is bounded; 256 let a Thread fill its 128 places twice.
inline constexpr std::size_t MAX_CHANGES = 256;
// Past epochs whose message secrets the group keeps: a message may arrive
// after the pending commit and the removals queued behind it (1 + 16).
inline constexpr std::uint32_t PAST_EPOCHS = 17;
// Largest Change JSON hashed into a commit receipt key; a well-formed
// Change is far smaller, so only a malformed one is refused.
inline constexpr std::size_t MAX_CHANGE_JSON = 4096;
// Largest message text: its Event's JSON (up to 4 bytes per byte) stays far
// below the largest MLS message, and the history holds 31 of the largest.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16'384;
// The history's JSON plus 4 bytes per byte of a new text before a send: 4 KiB
// under MAX_HISTORY_BYTES leaves room for the rest of the new Event, so a
// send that passes is never refused by the history.
inline constexpr std::uint64_t HISTORY_BYTE_BUDGET = 2'093'056;

// The Thread id of the self-tests and the worker mode: 32 bytes of 0x09.
inline constexpr Bytes32 EXPERIMENT_THREAD = [] {
  Bytes32 t{};
  t.fill(0x09);
  return t;
}();

// The settings of every governed Thread's MLS group, created or joined.
mls::GroupConfig thread_mls_config();

// The stored form (plaintext of the Thread's sealed file).
struct Checkpoint {
  DeliveryBook delivery;  // its nine fields first, as written
  Saved mls;
  Bytes32 administrator{};
  std::vector<Change> changes;

  void serialize(std::string& out) const;
  static Result<Checkpoint> deserialize(json::Reader& reader);
};

struct Governed {
  Agent agent;
  Membership membership;
  Bytes32 administrator{};
  std::vector<Change> changes;
  DeliveryBook delivery;
  bool fenced = false;

  // Sealed file: the Checkpoint, its text appended to `text` or as bytes.
  Status write_checkpoint(SecretText& text) const;
  Result<SecretBytes> checkpoint_bytes() const;
  Status save(const std::string& path, const Bytes32& key) const;
  static Result<Governed> restore(const std::string& path, const Bytes32& key,
                                  const Bytes32& administrator, const Bytes32& thread);
  // The durable end of every operation: saves the Checkpoint, and when that
  // fails fences the Thread (its memory is now ahead of its file) and gives
  // the save's error.
  Status persist(const std::string& path, const Bytes32& key);

  // Creation and joining.
  static Result<Governed> create(Agent agent, const Bytes32& thread);
  Result<std::vector<Bytes>> add(const Change& change, mls::KeyPackage key_package);

  // Membership changes.
  Result<Membership> preview(const Change& change) const;
  Result<bool> pending_is_message() const;
  Result<std::optional<Change>> pending_change() const;
  Status check_membership_change_allowed() const;
  Result<std::vector<Bytes>> remove(const Change& change);
  Status receive_commit(const Change& change, ByteView wire);
  Status reencrypt_outgoing(bool keep_pending);

  // The steps of the durable operations below, on this value only: each
  // changes nothing when it fails, or fences the Thread when it fails after
  // the group moved on. A step that gives false found nothing to change.
  Result<std::vector<Bytes>> commit_addition(const Change& change, mls::KeyPackage key_package);
  Result<std::vector<Bytes>> commit_removal(const Change& change);
  Result<bool> accept_commit(const Change& change, ByteView wire);
  Result<Bytes> send_message(ByteView text);
  Result<bool> accept_message(ByteView wire);
  Status retire_batch(const std::vector<Bytes>& batch);

  // Durable operations: the step, then `persist`.
  Result<std::vector<Bytes>> apply_control(const Change& change, const std::string& path,
                                           const Bytes32& key);
  Result<std::vector<Bytes>> durable_add(const Change& change, mls::KeyPackage key_package,
                                         const std::string& path, const Bytes32& key);
  Status durable_receive(const Change& change, ByteView wire, const std::string& path,
                         const Bytes32& key);
  Result<Bytes> durable_send_message(ByteView text, const std::string& path, const Bytes32& key);
  Status durable_receive_message(ByteView wire, const std::string& path, const Bytes32& key);
  Status acknowledge_batch(const std::vector<Bytes>& batch, const std::string& path,
                           const Bytes32& key);

  // Messages and delivery.
  Result<std::vector<DeliveryTarget>> delivery_targets() const;
};

// The MLS roster must equal the authorised membership.
Status check_roster(const Governed& governed, const std::vector<Bytes32>& members);

// Thread creation, invitations and joining.
// The membership of `thread` under `administrator` after every Change of
// `changes`, or the first refusal; through the process's LogMemo.
Result<Membership> replay_log(const Bytes32& thread, const Bytes32& administrator,
                              const std::vector<Change>& changes);
// The next add Change after `membership` for `member`, signed by `signer`;
// its consent is empty.
Result<Change> signed_addition(const Membership& membership, const mls::SignatureKeyPair& signer,
                               const Bytes32& member);
Result<nlohmann::json> create_thread(Agent agent, const std::string& dir, const Bytes32& key,
                                     const Bytes32& thread);
Result<Invitation> make_invitation(const std::string& dir, const Bytes32& key,
                                   const Bytes32& thread, const Bytes32& administrator,
                                   const Bytes32& invitee);
Result<Invitation> consent_to_invitation(Agent& agent, const Bytes32& thread,
                                         const Bytes32& administrator, Invitation invitation);
Result<Bytes> welcome_binding(const JoinBundle& bundle);
Result<SecretBytes> import_welcome(Agent agent, JoinBundle bundle, const Bytes32& thread,
                                   const Bytes32& administrator);
Result<DeliveryReceipt> make_receipt(const Agent& agent, const Bytes32& thread, ByteView wire);
Bytes receipt_payload(const DeliveryReceipt& receipt);

// The batch digest the receipts are matched against.
Result<Bytes32> delivery_digest(const std::vector<Bytes>& batch);
// The key that identifies one received (Change, commit) pair.
Result<Bytes32> commit_receipt_key(const Change& change, ByteView wire);

// Path of a Thread's sealed file in an identity directory.
std::string thread_path(const std::string& dir, const Bytes32& thread);

}  // namespace pt
