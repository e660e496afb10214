// The strict record reader against a general JSON parser on a stored-state
// sized record: 2 MiB of byte strings in a list of key/value pairs (about
// 7 MB of JSON), the shape of an MLS storage map.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

using pt::Bytes;
using pt::Bytes32;
using PairList = std::vector<std::pair<Bytes, Bytes>>;

struct Record {
  Bytes group;
  Bytes32 signer{};
  PairList values;
};

constexpr std::array<std::string_view, 3> FIELDS = {"group", "signer", "values"};
constexpr pt::json::RecordSpec RECORD{"Record", FIELDS};

const std::string& record_text() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    const auto random_bytes = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
      return b;
    };
    // 2048 pairs of a 32-byte key and a 992-byte value: 2 MiB in all.
    PairList values;
    for (int i = 0; i < 2048; ++i) values.emplace_back(random_bytes(32), random_bytes(992));
    std::string out = "{";
    pt::json::write_key(out, "group", true);
    pt::json::write_bytes(out, random_bytes(32));
    pt::json::write_key(out, "signer");
    pt::json::write_bytes(out, random_bytes(32));
    pt::json::write_key(out, "values");
    pt::json::write_pair_list(out, values);
    out += '}';
    return out;
  }();
  return text;
}

pt::Result<Record> read_record(pt::json::Reader& r) {
  Record rec;
  PT_TRY(r.read_record(RECORD, [&](std::size_t i) -> pt::Status {
    switch (i) {
      case 0: return r.read(rec.group);
      case 1: return r.read(rec.signer);
      default: return r.read(rec.values);
    }
  }));
  return rec;
}

void BM_StrictRecordReader(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    auto rec = pt::json::parse_all(text, read_record);
    if (!rec) state.SkipWithError(rec.error().text().c_str());
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRecordReader)->Unit(benchmark::kMillisecond);

void BM_GeneralJsonParse(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GeneralJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
