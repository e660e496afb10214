// The floor of a durable group action, as a program of its own:
//
//   durable_floor DIR THREAD_FILE CHECKS_FILE
//
// It does what every durable action on DIR's Thread file must do and
// nothing of the action's own work: the identity directory check, the
// identity lock, the wrapping key, the unseal of identity.enc, the Thread
// lock and the clearing of a stale pending file, the unseal of the Thread
// file, one strict check of each distinct key and one strict verification
// of each signature of the membership log and the Event history (the
// project's own functions, as the restore runs them: the keys together,
// then the signatures, on a few threads through the restore's own
// for_each_index once there are enough of them), and the seal of the same
// plaintext back (its two fsyncs and the rename). What to verify comes from
// CHECKS_FILE, written by the benchmark at set-up (durable_checks.h).
//
// It links the project's static libraries and no shared library but libc,
// libstdc++ and libcrypto and libsodium (the build checks this), so that
// its start-up is the least any program doing this work pays. Exit status 0
// when every step succeeded.
#include <fcntl.h>

#include <string>
#include <vector>

#include "common/parallel.h"
#include "durable_checks.h"
#include "identity/identity_dir.h"
#include "membership/strict.h"
#include "thread/snapshot.h"

namespace {

using namespace pt;

int floor_run(const std::string& dir, const std::string& thread_file,
              const std::string& checks_file) {
  if (!check_identity_dir(dir)) return 1;
  const std::string identity_file = dir_entry(dir, IDENTITY_FILE);
  auto identity_lock = snapshot::lock(identity_file);
  if (!identity_lock) return 1;
  auto key = load_wrapping_key(dir);
  if (!key) return 1;
  auto identity = snapshot::load(identity_file, key->bytes());
  if (!identity) return 1;
  auto thread_lock = snapshot::lock(thread_file);
  if (!thread_lock || !snapshot::clear_pending(thread_file)) return 1;
  auto plaintext = snapshot::load(thread_file, key->bytes());
  if (!plaintext) return 1;

  auto opened = open_file(checks_file, O_RDONLY);
  if (!opened) return 1;
  auto bytes = read_bounded(opened->get(), 64 << 20);
  if (!bytes) return 1;
  auto checks = bench::decode_checks(*bytes);
  if (!checks) return 1;
  StrictKeys known;
  known.check_all(checks->keys);
  for (const Bytes32& k : checks->keys) {
    if (!known.check(k)) return 1;
  }
  std::vector<const char*> verdicts(checks->checks.size());
  for_each_index(verdicts.size(), [&](std::size_t i) {
    StrictKeys own = known;  // as the restore's: a copy per call of the keys checked above
    const bench::SignatureCheck& c = checks->checks[i];
    verdicts[i] = verify_strict(c.key, c.message, c.signature, own);
  });
  for (const char* verdict : verdicts) {
    if (verdict != nullptr) return 1;
  }

  return snapshot::save(thread_file, key->bytes(), *plaintext) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  return floor_run(argv[1], argv[2], argv[3]);
}
