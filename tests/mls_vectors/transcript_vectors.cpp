// transcript-hashes.json: the confirmation tag of a commit and the confirmed
// and interim transcript hashes after it.
#include "mls/key_schedule.h"
#include "runner.h"

namespace pt::mls_vectors::transcript {
namespace {

using nlohmann::json;

Status check_case(const json& c) {
  PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent content,
                      mls::decode_all<mls::AuthenticatedContent>(
                          hex_field(c, "authenticated_content")));
  // The outer AuthenticatedContent wraps framed content, which wraps the content union whose type
  // must be Commit. Only a commit carries the confirmation tag used below.
  PT_TRY(expect(content.content.content.type() == mls::ContentType::Commit, "not a commit"));
  PT_TRY(expect(content.auth.confirmation_tag.has_value(), "no confirmation tag"));
  const Bytes& tag = *content.auth.confirmation_tag;

  PT_ASSIGN_OR_RETURN(Bytes input, mls::confirmed_transcript_input(content));
  // The confirmed hash after the commit chains the interim hash from before the commit with the
  // commit's serialized input.
  const Bytes confirmed =
      mls::confirmed_transcript_hash(hex_field(c, "interim_transcript_hash_before"), input);
  PT_TRY(expect_field(confirmed, c, "confirmed_transcript_hash_after"));
  // The tag is verified against the confirmed hash computed just above. A wrong confirmed hash
  // therefore shows up first as "confirmed_transcript_hash_after differs", before the tag check
  // runs.
  PT_TRY(expect(mls::verify_confirmation_tag(hex_field(c, "confirmation_key"), confirmed, tag),
                "confirmation tag does not verify"));
  // The interim hash after the commit folds the confirmation tag into the new confirmed hash, so
  // it can only be computed once the tag is known.
  PT_ASSIGN_OR_RETURN(Bytes interim, mls::interim_transcript_hash(confirmed, tag));
  return expect_field(interim, c, "interim_transcript_hash_after");
}

PT_MLS_VECTOR_FILE("transcript-hashes.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::transcript
