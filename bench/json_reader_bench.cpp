// The strict record reader against a general JSON parser on a stored-state
// sized record: 2 MiB of byte strings in a list of key/value pairs (about
// 7 MB of JSON), the shape of an MLS storage map; and the reader on many
// small records: a history of 255 Events.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "membership/event.h"

namespace {

using pt::Bytes;
using pt::Bytes32;
using PairList = std::vector<std::pair<Bytes, Bytes>>;

// The value that RECORD writes to JSON and reads back. `signer` is a fixed 32-byte array, while
// `group` and each key and value in `values` vary in length.
struct Record {
  Bytes group;
  Bytes32 signer{};
  PairList values;
};

// Maps each JSON key to a member of Record. `text()` writes a Record, and `read()` parses one from
// a Reader. The same descriptor builds the benchmark text and reads it back, so the reader always
// gets the layout it expects.
constexpr auto RECORD = pt::json::record<Record>(
    "Record", pt::json::field("group", &Record::group), pt::json::field("signer", &Record::signer),
    pt::json::field("values", &Record::values));

const std::string& record_text() {
  // The static lambda runs once, on first use. Both record benchmarks share the result, so
  // building it stays outside their timed loops. The fixed seed 7 makes the text the same on every
  // run.
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // Each call draws n more values from the shared generator. The order of calls therefore
    // decides which bytes each field gets.
    const auto random_bytes = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(byte(rng));
      return b;
    };
    // 2048 pairs of a 32-byte key and a 992-byte value: 2 MiB in all.
    Record record;
    record.group = random_bytes(32);
    const Bytes signer = random_bytes(32);
    // `signer` is a fixed-size array, not a Bytes, so the random bytes are copied in rather than
    // assigned.
    std::copy(signer.begin(), signer.end(), record.signer.begin());
    for (int i = 0; i < 2048; ++i) record.values.emplace_back(random_bytes(32), random_bytes(992));
    return RECORD.text(record);
  }();
  return text;
}

// Adapts `RECORD.read` to the reader-callback form that `parse_all` takes.
pt::Result<Record> read_record(pt::json::Reader& r) { return RECORD.read(r); }

void BM_StrictRecordReader(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    // On a parse error, the run is marked as failed with the reader's own error text instead of
    // being timed as a success.
    auto rec = pt::json::parse_all(text, read_record);
    if (!rec) state.SkipWithError(rec.error().text().c_str());
    // Keeps the parsed record from being thrown away, so the parse cannot be skipped.
    benchmark::DoNotOptimize(rec);
  }
  // Throughput is iterations times text length; for example, 10 iterations of a 7 MB text report
  // 70 MB. BM_GeneralJsonParse uses the same text and formula, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRecordReader)->Unit(benchmark::kMillisecond);

void BM_GeneralJsonParse(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    // Builds a full nlohmann DOM of the same text. Unlike `parse_all`, this reports bad input by
    // throwing, not by returning an error.
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GeneralJsonParse)->Unit(benchmark::kMillisecond);

const std::string& history_text() {
  static const std::string text = [] {
    // Uses a different seed from `record_text`, and gets its own static text built once.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    // A generic lambda, so the same code fills fixed-size arrays and vectors that were resized
    // first.
    const auto fill = [&](auto& bytes) {
      for (auto& x : bytes) x = static_cast<std::uint8_t>(byte(rng));
    };
    // Each of the 255 events gets two parents, a 200-byte payload and a 64-byte signature, all
    // random.
    std::vector<pt::Event> events(255);
    for (pt::Event& e : events) {
      fill(e.id);
      fill(e.thread);
      fill(e.author);
      e.parents.resize(2);
      for (Bytes32& parent : e.parents) fill(parent);
      e.payload.resize(200);
      fill(e.payload);
      e.signature.resize(64);
      fill(e.signature);
    }
    std::string out;
    // The events are written through the general Codec, which `read_as` parses back below.
    pt::json::Codec{}.write(out, events);
    return out;
  }();
  return text;
}

void BM_EventHistoryReader(benchmark::State& state) {
  const std::string& text = history_text();
  for (auto _ : state) {
    // `read_as` supplies the generic reader for a vector of Event.
    auto events = pt::json::parse_all(text, pt::json::read_as<std::vector<pt::Event>>);
    if (!events) state.SkipWithError(events.error().text().c_str());
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Reported in microseconds because this text is far smaller than the 7 MB record.
BENCHMARK(BM_EventHistoryReader)->Unit(benchmark::kMicrosecond);

}  // namespace
