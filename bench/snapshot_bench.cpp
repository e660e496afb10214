// Sealed state files: a save and a load of the largest plaintext against the
// bare seal and open of the same bytes, so the file overhead (two fsyncs, a
// rename, the writes and reads) shows as a ratio. Then the seal and open of
// a small state, where the cipher's start counts.
#include <array>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/common/temp_dir.h"
#include "thread/snapshot.h"

namespace {

using namespace pt;

const Bytes& plaintext() {
  static const Bytes data = [] {
    Bytes b(snapshot::MAX_SNAPSHOT_BYTES);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 17);
    return b;
  }();
  return data;
}

const Bytes32 KEY = [] {
  Bytes32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
  return k;
}();

void BM_SnapshotSaveLoad(benchmark::State& state) {
  static pt::testing::TempDir dir;  // removed at exit
  if (dir.path().empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string path = dir.file("state.enc");
  for (auto _ : state) {
    if (!snapshot::save(path, KEY, plaintext()).ok()) {
      state.SkipWithError("save failed");
      break;
    }
    Result<SecretBytes> back = snapshot::load(path, KEY);
    if (!back.ok() || back->size() != plaintext().size()) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plaintext().size()));
}
BENCHMARK(BM_SnapshotSaveLoad)->Unit(benchmark::kMillisecond);

// One seal and one open of `data` per iteration, with the same key and nonce.
void seal_and_open(benchmark::State& state, ByteView data) {
  const std::array<std::uint8_t, snapshot::SNAPSHOT_NONCE_LEN> nonce{1, 2, 3};
  // The whole-file form of the sealed bytes, for the open half.
  Bytes file(nonce.begin(), nonce.end());
  Result<Bytes> first = snapshot::seal(KEY, nonce, data);
  if (!first.ok()) {
    state.SkipWithError("seal failed");
    return;
  }
  file.insert(file.end(), first->begin(), first->end());
  for (auto _ : state) {
    Result<Bytes> sealed = snapshot::seal(KEY, nonce, data);
    if (!sealed.ok()) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(sealed->data());
    Result<SecretBytes> back = snapshot::open(KEY, file);
    if (!back.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(back->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_AeadSealOpen(benchmark::State& state) { seal_and_open(state, plaintext()); }
BENCHMARK(BM_AeadSealOpen)->Unit(benchmark::kMillisecond);

// A state of 1 KiB, where the per-call set-up shows beside the cipher.
void BM_AeadSealOpenSmall(benchmark::State& state) {
  seal_and_open(state, ByteView(plaintext()).first(1024));
}
BENCHMARK(BM_AeadSealOpenSmall);

}  // namespace
