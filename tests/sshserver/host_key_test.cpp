/*
 * Exercises ensureHostKey on real files in temporary directories: creating a key along with its
 * missing parent directories, leaving an existing key untouched, and reporting failure when the
 * path cannot be created. The new key is read back through libssh, which shows that it loads
 * without a passphrase.
 */
#include "sshserver/host_key.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/process.h"

namespace telvor::sshserver {
namespace {

using testing::TempDir;

TEST(HostKey, GeneratedAsEd25519OwnerOnlyInANewDirectory) {
  TempDir dir;
  const std::string path = dir.file("a/b/host_ed25519");
  // Under this umask a file created with mode 0666 would end up 0644, so the 0600 expected below
  // has to come from ensureHostKey itself.
  const mode_t old = ::umask(022);
  auto ok = ensureHostKey(path);
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
  EXPECT_EQ(ssh_key_type(key), SSH_KEYTYPE_ED25519);
  ssh_key_free(key);
}

TEST(HostKey, AnExistingFileIsKept) {
  TempDir dir;
  const std::string path = dir.file("host_ed25519");
  ASSERT_TRUE(ensureHostKey(path));
  const std::string first = testing::readFileOrEmpty(path);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(ensureHostKey(path));
  EXPECT_EQ(testing::readFileOrEmpty(path), first);
}

TEST(HostKey, UnwritableDirectoryIsAnError) {
  if (::geteuid() == 0) {
    // root writes anywhere: a path below a regular file fails for everyone.
    TempDir dir;
    testing::writeFileOrDie(dir.file("file"), "x");
    EXPECT_FALSE(ensureHostKey(dir.file("file/host_ed25519")));
    return;
  }
  TempDir dir;
  // Without the owner's write bit, "sub" cannot be created inside the directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  EXPECT_FALSE(ensureHostKey(dir.file("sub/host_ed25519")));
  ::chmod(dir.path().c_str(), 0700);
}

}  // namespace
}  // namespace telvor::sshserver
