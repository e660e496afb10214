// The JSON form of the transport key file: writer and strict reader.
#include <array>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "membership/transport_key.h"

namespace pt {
namespace {

constexpr std::array<std::string_view, 3> STORED_FIELDS = {"version", "seed", "public"};
constexpr json::RecordSpec STORED_RECORD{"Stored", STORED_FIELDS};

Result<Stored> read_stored(json::Reader& reader) {
  Stored s;
  PT_TRY(reader.read_record(STORED_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(s.version);
      case 1: return reader.read(s.seed.bytes());
      default: return reader.read(s.public_key);
    }
  }));
  return s;
}

}  // namespace

void Stored::serialize(std::string& out) const {
  out += '{';
  json::write_key(out, "version", true);
  json::write_u64(out, version);
  json::write_key(out, "seed");
  json::write_bytes32(out, seed.bytes());
  json::write_key(out, "public");
  json::write_bytes32(out, public_key);
  out += '}';
}

Result<Stored> parse_stored(std::string_view text) { return json::parse_all(text, read_stored); }

}  // namespace pt
