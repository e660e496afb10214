/*
 * Runs the identity, invite, consent and group commands. Each command checks its arguments, does
 * its work, and passes the Result to finish, which prints the answer on standard output or the
 * error on standard error. The argument positions follow the shapes that the dispatcher matched:
 * invite and consent take directory, Thread and administrator at user[1..3]; group takes action,
 * directory, Thread and administrator at user[1..4].
 */
#include "cli/directory_commands.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/command_line.h"
#include "cli/input.h"
#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "identity/group_action.h"
#include "identity/identity_command.h"
#include "net/delivery.h"
#include "thread/governed.h"
#include "thread/records.h"

namespace pt::cli {
namespace {

using UserArguments = std::span<const std::string_view>;

// A failed result exits with EXIT_FAILURE_STATUS; a successful one prints its answer with the
// overload that matches Answer.
template <class Answer>
int finish(const Result<Answer>& result) {
  if (!result) return report_failure(result.error());
  return print_answer(*result);
}

// Every text that parse_hex32 refuses gets this same message.
Result<Bytes32> hex_argument(std::string_view text) {
  auto value = parse_hex32(text);
  if (!value) return Error::other("expected 64 hexadecimal characters");
  return *value;
}

// The text checks of THREAD and ADMIN.
Status check_thread_and_admin(std::string_view thread, std::string_view admin) {
  if (!is_valid_utf8(thread)) return Error::other("invalid Thread");
  if (!is_valid_utf8(admin)) return Error::other("invalid administrator");
  return {};
}

enum class InvitationStep { invite, consent };

// The sorted serialization becomes the answer text, which print_answer prints unchanged.
json::AnswerText sorted_text(const Invitation& invitation) {
  json::AnswerText answer;
  invitation.serialize_sorted(answer.text);
  return answer;
}

// invite and consent: the identity is opened (and its lock held) while the
// Invitation is made; the answer is printed after the lock is released.
Result<json::AnswerText> invitation_command(InvitationStep step, UserArguments user) {
  // Reading one byte past the limit tells an input of exactly the limit apart from a longer one.
  // The capacity check comes after the argument text checks, so a bad Thread or administrator is
  // reported first.
  PT_ASSIGN_OR_RETURN(const Bytes input, read_stdin_bounded(INVITATION_INPUT_LIMIT + 1));
  PT_TRY(check_thread_and_admin(user[2], user[3]));
  if (input.size() > INVITATION_INPUT_LIMIT) return Error::other("invitation input capacity");
  PT_ASSIGN_OR_RETURN(Bytes32 thread, hex_argument(user[2]));
  PT_ASSIGN_OR_RETURN(Bytes32 administrator, hex_argument(user[3]));
  const std::string dir(user[1]);
  PT_ASSIGN_OR_RETURN(OpenedIdentity opened, open_identity(dir));
  const std::string_view text = as_text(input);
  // Consent reads its input as an Invitation record. Invite reads its input as a single JSON
  // string holding the invitee's 64-character hex key.
  if (step == InvitationStep::consent) {
    PT_ASSIGN_OR_RETURN(Invitation invitation, parse_record<Invitation>(text));
    PT_ASSIGN_OR_RETURN(
        Invitation consented,
        consent_to_invitation(opened.identity.agent, thread, administrator, std::move(invitation)));
    return sorted_text(consented);
  }
  // parse_all with read_string accepts only one JSON string as the whole input; anything else
  // fails here.
  PT_ASSIGN_OR_RETURN(
      const std::string invitee_text,
      json::parse_all(text, [](json::Reader& reader) { return reader.read_string(); }));
  PT_ASSIGN_OR_RETURN(Bytes32 invitee, hex_argument(invitee_text));
  PT_ASSIGN_OR_RETURN(Invitation invitation,
                      make_invitation(dir, opened.key.bytes(), thread, administrator, invitee));
  return sorted_text(invitation);
}

Result<json::AnswerText> group_command(UserArguments user) {
  PT_ASSIGN_OR_RETURN(const Bytes input, read_stdin_bounded(GROUP_INPUT_READ_BOUND));
  // The action text must be valid UTF-8 before it is compared or passed on.
  if (!is_valid_utf8(user[1])) return Error::other("invalid action");
  PT_TRY(check_thread_and_admin(user[3], user[4]));
  const std::string dir(user[2]);
  // The delivery peers are the input of "deliver", which bounds it itself.
  if (user[1] == "deliver") {
    PT_ASSIGN_OR_RETURN(const nlohmann::json report,
                        delivery::deliver_outbox(dir, user[3], user[4], input));
    // The report is compacted into an AnswerText, so both branches give group_command the same
    // answer type.
    return json::AnswerText{json::compact(report)};
  }
  return run_group_action(user[1], dir, user[3], user[4], input);
}

}  // namespace


int run_identity(UserArguments user) {
  // The action is checked the same way as in group_command; user[2] is the identity directory.
  if (!is_valid_utf8(user[1])) return report_failure("invalid action");
  return finish(identity_command(user[1], std::string(user[2])));
}

int run_invite(UserArguments user) { return finish(invitation_command(InvitationStep::invite, user)); }

int run_consent(UserArguments user) {
  return finish(invitation_command(InvitationStep::consent, user));
}

int run_group(UserArguments user) { return finish(group_command(user)); }

}  // namespace pt::cli
