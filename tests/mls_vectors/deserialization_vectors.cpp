// deserialization.json: variable-size vector length prefixes.
#include "mls/codec.h"
#include "runner.h"

namespace pt::mls_vectors::deserialization {
namespace {

using nlohmann::json;

// Decodes the header as one varint with no bytes left over, then compares the length. Re-encoding
// must give the same bytes, so a header the writer would encode differently fails.
Status check_case(const json& c) {
  const Bytes header = hex_field(c, "vlbytes_header");
  mls::Reader r(header);
  PT_ASSIGN_OR_RETURN(std::uint32_t length, r.varint());
  PT_TRY(r.finish());
  PT_TRY(expect(length == c.at("length").get<std::uint32_t>(), "length differs"));
  mls::Writer w;
  w.varint(length);
  return expect(w.status().ok() && w.bytes() == header, "re-encoding differs");
}

PT_MLS_VECTOR_FILE("deserialization.json", run_all_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::deserialization
