// The door of every group action: the open sequence of an identity directory
// (directory check, identity lock, wrapping key, join recovery, identity
// load), the crash-safe join through the sealed journal join.enc, and the
// dispatch of every other action word to the Thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/file.h"
#include "common/json_writer.h"
#include "common/secret.h"
#include "identity/identity_dir.h"

namespace pt::json {
class Reader;
}

namespace pt {

// Largest input of one group action.
inline constexpr std::size_t MAX_GROUP_INPUT = 2'097'152;

inline constexpr const char* JOIN_JOURNAL_FILE = "join.enc";

// An identity opened by open_identity. The lock is declared first so that it
// is released last, after the key and the identity are dropped.
struct OpenedIdentity {
  File lock;
  SecretKey key;
  LocalIdentity identity;
};

// The journal of a join decided but not yet finished: the Thread, the
// Checkpoint text of its new file and the identity after the join.
struct JoinJournal {
  Bytes32 thread{};
  SecretBytes group;
  IdentityState identity;

  // {"thread":[…32],"group":[…],"identity":{…}}
  void serialize(std::string& out) const;
  static Result<JoinJournal> deserialize(json::Reader& reader);
};

Result<SecretBytes> encode_join_journal(const JoinJournal& journal);

// Checks DIR, takes the identity lock, loads the wrapping key, finishes an
// interrupted join and loads the identity, in that order.
Result<OpenedIdentity> open_identity(const std::string& dir);

// Finishes the join recorded in DIR/join.enc, if there is one. The caller
// holds the identity lock.
Status recover_join(const std::string& dir, const Bytes32& key);

// Bounds the input, parses the Thread id and the administrator key, opens
// the identity and runs "join" itself or hands the word to the Thread.
Result<json::AnswerText> run_group_action(std::string_view action, const std::string& dir,
                                        std::string_view thread_text,
                                        std::string_view administrator_text, ByteView input);

// A function with run_group_action's signature, for the loops that take
// their group actions as a parameter.
using GroupAction = std::function<Result<json::AnswerText>(
    std::string_view action, const std::string& dir, std::string_view thread_text,
    std::string_view administrator_text, ByteView input)>;

}  // namespace pt
