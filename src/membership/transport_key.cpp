// Creating and loading the owner-only transport key file.
#include <fcntl.h>
#include <sys/stat.h>

#include "common/crypto.h"
#include "common/file.h"
#include "membership/transport_key.h"

namespace pt {
namespace {

// Overwrites a buffer that held the seed when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  explicit WipeOnExit(std::string& text)
      : bytes_(reinterpret_cast<std::uint8_t*>(text.data()), text.size()) {}
  ~WipeOnExit() { crypto::wipe(bytes_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<std::uint8_t> bytes_;
};

// Makes a new key file at `path` (which must not exist yet). A failure after
// the file was created leaves it as far as it was written.
Status create_key_file(const std::string& path) {
  Stored stored;
  stored.version = 1;
  if (!crypto::random_fill(stored.seed.span())) return Error::other("randomness");
  PT_ASSIGN_OR_RETURN(stored.public_key, crypto::ed25519_public(stored.seed.bytes()));
  std::string text;
  stored.serialize(text);
  WipeOnExit text_guard(text);

  PT_ASSIGN_OR_RETURN(File file, open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  PT_TRY(write_all(file.get(), as_bytes(text)));
  PT_TRY(fsync_file(file.get()));
  if (auto dir = parent_dir(path)) PT_TRY(fsync_dir(*dir));
  return {};
}

// At most KEY_FILE_LIMIT + 1 bytes of the file, so that a longer one shows.
// O_NOFOLLOW: a link swapped in after the checks is refused, not followed.
Result<Bytes> read_key_file(const std::string& path) {
  PT_ASSIGN_OR_RETURN(File file, open_file(path, O_RDONLY | O_NOFOLLOW));
  return read_bounded(file.get(), KEY_FILE_LIMIT + 1);
}

}  // namespace

Result<TransportKeyPair> load_transport_identity(const std::string& path, bool create) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error::other("key symlink refused");
  }
  if (create && ::stat(path.c_str(), &st) != 0) PT_TRY(create_key_file(path));

  if (::lstat(path.c_str(), &st) != 0) return Error::last_os();
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error::other("key must be a private regular file");
  }
  PT_ASSIGN_OR_RETURN(Bytes content, read_key_file(path));
  WipeOnExit content_guard(content);
  if (content.size() > KEY_FILE_LIMIT) return Error::other("key file bound");
  PT_ASSIGN_OR_RETURN(Stored stored, parse_stored(as_text(content)));

  auto derived = crypto::ed25519_public(stored.seed.bytes());
  if (!derived || stored.version != 1 || *derived != stored.public_key) {
    return Error::other("corrupt transport identity");
  }
  return TransportKeyPair{std::move(stored.seed), stored.public_key};
}

}  // namespace pt
