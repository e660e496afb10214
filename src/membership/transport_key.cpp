// Creating and loading the owner-only transport key file.
#include <fcntl.h>
#include <sys/stat.h>

#include "common/crypto.h"
#include "common/file.h"
#include "membership/transport_key.h"

namespace pt {
namespace {

// Makes a new key file at `path` (which must not exist yet). A failure after
// the file was created leaves it as far as it was written.
Status create_key_file(const std::string& path) {
  Stored stored;
  stored.version = 1;
  if (!crypto::random_fill(stored.seed)) return Error::other("randomness");
  PT_ASSIGN_OR_RETURN(stored.public_key, crypto::ed25519_public(stored.seed));
  std::string text;
  stored.serialize(text);
  crypto::wipe(stored.seed);

  auto file = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  Status written = file ? write_all(file->get(), as_bytes(text)) : Status(file.error());
  crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  PT_TRY(written);
  PT_TRY(fsync_file(file->get()));
  if (auto dir = parent_dir(path)) PT_TRY(fsync_dir(*dir));
  return {};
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
  Bytes content;
  {
    PT_ASSIGN_OR_RETURN(File file, open_file(path, O_RDONLY));
    PT_ASSIGN_OR_RETURN(content, read_bounded(file.get(), KEY_FILE_LIMIT + 1));
  }
  if (content.size() > KEY_FILE_LIMIT) {
    crypto::wipe(content);
    return Error::other("key file bound");
  }
  auto parsed = parse_stored(as_text(content));
  crypto::wipe(content);
  PT_ASSIGN_OR_RETURN(Stored stored, std::move(parsed));

  auto derived = crypto::ed25519_public(stored.seed);
  if (!derived || stored.version != 1 || *derived != stored.public_key) {
    crypto::wipe(stored.seed);
    return Error::other("corrupt transport identity");
  }
  TransportKeyPair pair{stored.seed, stored.public_key};
  crypto::wipe(stored.seed);
  return pair;
}

}  // namespace pt
