// The JSON form of the transport key file: writer and strict reader.
#include "common/json_record.h"
#include "membership/transport_key.h"

namespace pt {
namespace {

constexpr auto STORED = json::record<Stored>("Stored", json::field("version", &Stored::version),
                                             json::field("seed", &Stored::seed),
                                             json::field("public", &Stored::public_key));

}  // namespace

void Stored::serialize(std::string& out) const { STORED.write(out, *this); }

Result<Stored> parse_stored(std::string_view text) {
  return json::parse_all(text, [](json::Reader& reader) { return STORED.read(reader); });
}

}  // namespace pt
