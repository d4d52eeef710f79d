#include "sshserver/host_key.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace telvor::sshserver {

namespace {

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

}  // namespace

base::Status ensureHostKey(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return {};

  const fs::path file(path);
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      return base::fail(base::errorf("could not create host key directory {}: {}",
                                     file.parent_path().string(), ec.message()));
    }
  }

  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || raw == nullptr) {
    return base::fail(base::newError("could not generate an Ed25519 host key"));
  }
  KeyPtr key(raw);

  // The export creates the file under the process umask, which may let others read it: create it
  // owner-only first so the key is never readable by anyone else, not even for a moment.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::fail(base::errorf("could not write host key {}: {}", path, std::strerror(errno)));
  }
  ::close(fd);
  if (ssh_pki_export_privkey_file(key.get(), nullptr, nullptr, nullptr, path.c_str()) != SSH_OK) {
    ::unlink(path.c_str());
    return base::fail(base::errorf("could not write host key {}", path));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return base::fail(
        base::errorf("could not restrict host key {}: {}", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace telvor::sshserver
