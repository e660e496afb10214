// The restore of a Thread from its checkpoint: the input is the plaintext of
// a sealed Thread file. The target seals it (as the program does, under a
// fixed key) into a scratch file and restores the Thread of the experiments'
// id with the administrator key the input names, so that the bindings hold
// and every check behind them is reached: the Change log replayed from
// genesis, the Events, the MLS storage and group, the roster. A Thread that
// restores is written out again, and that checkpoint must restore to a
// Thread that writes the same bytes.
#include <fcntl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/file.h"
#include "common/json_reader.h"
#include "common/temp_dir.h"
#include "thread/governed.h"
#include "thread/snapshot.h"

#include "harness.h"

namespace pt::fuzz {
namespace {

constexpr Bytes32 KEY = [] {
  Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}();

// The run's scratch directory, removed at exit.
const std::string& scratch_path() {
  static const testing::TempDir dir;
  static const std::string path = [] {
    check(!dir.path().empty(), "scratch directory");
    return dir.file("thread");
  }();
  return path;
}

// The sealed file of `plaintext`, written in place (the target needs no
// atomic replace).
void write_sealed(ByteView plaintext) {
  const std::array<std::uint8_t, snapshot::SNAPSHOT_NONCE_LEN> nonce{};
  Bytes file(nonce.begin(), nonce.end());
  append(file, must(snapshot::seal(KEY, nonce, plaintext), "seal"));
  File out = must(open_file(scratch_path(), O_WRONLY | O_CREAT | O_TRUNC, 0600), "open");
  must(write_all(out.get(), file), "write");
}

// The administrator the checkpoint names; zeros when it does not read.
Bytes32 administrator_of(ByteView plaintext) {
  auto read = json::parse_all(as_text(plaintext), Checkpoint::deserialize);
  return read ? read->administrator : Bytes32{};
}

Result<Governed> restore(ByteView plaintext, const Bytes32& administrator) {
  write_sealed(plaintext);
  return Governed::restore(scratch_path(), KEY, administrator, EXPERIMENT_THREAD);
}

}  // namespace
}  // namespace pt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::fuzz;
  const pt::ByteView input(data, size);
  if (size > pt::snapshot::MAX_SNAPSHOT_BYTES) return 0;
  const pt::Bytes32 administrator = administrator_of(input);
  auto restored = restore(input, administrator);
  if (std::getenv("FUZZ_TRACE")) {
    std::fprintf(stderr, "restore: %s\n", restored ? "restored" : restored.error().text().c_str());
  }
  if (!restored) return 0;
  const pt::SecretBytes written =
      must(restored->checkpoint_bytes(), "checkpoint of a restored Thread");
  auto again = restore(written, administrator);
  if (!again) std::fprintf(stderr, "refused: %s\n", again.error().text().c_str());
  check(again.ok(), "a written checkpoint restores");
  check(must(again->checkpoint_bytes(), "checkpoint") == written,
        "the restored checkpoint writes the same bytes");
  return 0;
}
