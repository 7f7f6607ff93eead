/*
 * Tests a credential store that keeps each entry in a file of its own under a given folder. An
 * entry is first addressed from a service and an account name, which is where bad names are turned
 * down; the same entry then goes to read, write or lock. Reading has three outcomes that the tests
 * keep apart: a text, no entry, and an error. The checks also go past the store to the file system
 * itself, for modes, leftover files and planted obstacles, inside a temporary folder held by the
 * fixture.
 */
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/file_credential_store.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

class FileCredentialStoreTest : public ::testing::Test {
 protected:
  // Only names the folder; a test that needs it to exist beforehand creates it itself.
  fs::path agent_folder() const { return sandbox_.path() / "com.nuvari.desktop.v2"; }
  CredentialEntry entry(FileCredentialStore& store, const char* account) {
    auto addressed = store.entry("com.nuvari.desktop.v2", account);
    EXPECT_TRUE(addressed) << addressed.error();
    return addressed.value_or(CredentialEntry{});
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits, so a regular file with st_mode 0100600 compares as 0600.
    return info.st_mode & 07777;
  }

  testing::TempFolder sandbox_;
};

TEST_F(FileCredentialStoreTest, MissingEntryReadsAsNoneWithoutCreatingAnything) {
  FileCredentialStore store(agent_folder());
  auto text = store.read(entry(store, "master-key-v1"));
  // The outer result tells whether the read worked, the inner optional whether there was an entry.
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(*text);
  EXPECT_FALSE(fs::exists(agent_folder()));
}

TEST_F(FileCredentialStoreTest, WritesPrivateFilesThatReadBackAndReplace) {
  FileCredentialStore store(agent_folder());
  const auto key = entry(store, "master-key-v1");
  ASSERT_TRUE(store.write(key, "first"));
  // The explicit length keeps the zero byte: 6 + 1 + 4 = 11 bytes, where a plain literal would end
  // after "second".
  ASSERT_TRUE(store.write(key, std::string("second\0text", 11)));
  auto text = store.read(key);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string("second\0text", 11));

  const auto path = store.entry_path(key);
  // The file name is the account, a dot, then the service.
  EXPECT_EQ(path, agent_folder() / "credentials" / "master-key-v1.com.nuvari.desktop.v2");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(agent_folder()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(FileCredentialStoreTest, UnreadableEntryIsAnErrorNotAMissingEntry) {
  FileCredentialStore store(agent_folder());
  const auto key = entry(store, "master-key-v1");
  fs::create_directories(store.entry_path(key));
  auto text = store.read(key);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("File store: refusing"), std::string::npos) << text.error();
}

// A key file that another account may have planted or read is refused, never used.
TEST_F(FileCredentialStoreTest, RefusesAKeyFileThatIsNotPrivateToTheUser) {
  FileCredentialStore store(agent_folder());
  const auto key = entry(store, "master-key-v1");
  const auto path = store.entry_path(key);
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"world_readable", [&] { ::chmod(path.c_str(), 0644); }, "open to other users (mode 0644)"},
      {"group_readable", [&] { ::chmod(path.c_str(), 0640); }, "open to other users (mode 0640)"},
      {"fifo",
       [&] {
         // mkfifo fails on an existing path, so the key file goes first. Mode 0600 passes the
         // permission check, which leaves the file type as the only reason to refuse.
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "not a regular file"},
      // Only root can give a file away; this case comes last, so the others run whoever runs the test.
      {"other_owner", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }, "owned by another user"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "other_owner" && ::geteuid() != 0) {
      GTEST_SKIP() << "needs root: gives the key file to another user";
    }
    // The case before may have left a FIFO or an open mode here; each case starts from a freshly
    // written file and spoils one property of it.
    fs::remove(path);
    ASSERT_TRUE(store.write(key, "key bytes")) << c.name;
    c.plant();
    auto text = store.read(key);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), "File store: refusing " + path.string() + ": " + c.reason) << c.name;
  }
}

// The agent's folder and those inside it are closed to others again; folders around them keep
// their mode.
TEST_F(FileCredentialStoreTest, NarrowsTheAgentsOwnFoldersOnly) {
  const auto outer = sandbox_.path() / "share";
  const auto agent = outer / "com.nuvari.desktop.v2";
  fs::create_directories(agent / "credentials");
  // Set explicitly because the modes of newly created folders depend on the umask.
  fs::permissions(outer, fs::perms(0755));
  fs::permissions(agent, fs::perms(0755));
  fs::permissions(agent / "credentials", fs::perms(0777));
  FileCredentialStore store(agent);
  ASSERT_TRUE(store.write(entry(store, "master-key-v1"), "key bytes"));
  EXPECT_EQ(mode_of(outer), 0755u);
  EXPECT_EQ(mode_of(agent), 0700u);
  EXPECT_EQ(mode_of(agent / "credentials"), 0700u);
}

TEST_F(FileCredentialStoreTest, FailedWriteKeepsTheOldTextAndReportsTheCause) {
  FileCredentialStore store(agent_folder());
  const auto key = entry(store, "master-key-v1");
  ASSERT_TRUE(store.write(key, "kept"));
  // A folder in place of the entry cannot be replaced by a rename.
  const auto other = entry(store, "device-key-v1");
  fs::create_directories(store.entry_path(other) / "occupied");
  auto written = store.write(other, "lost");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("File store: cannot replace"), std::string::npos)
      << written.error();
  // A failed read turns into an empty optional here, which then differs from "kept".
  EXPECT_EQ(store.read(key).value_or(std::nullopt), "kept");
  // The two are the kept key file and the blocking folder; the count does not descend into that
  // folder, and a leftover temporary file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(agent_folder() / "credentials"),
                          fs::directory_iterator()),
            2)
      << "the temporary file is removed";
}

TEST_F(FileCredentialStoreTest, FolderBlockedByAFileFailsTheWrite) {
  fs::create_directories(agent_folder());
  // The unnamed stream closes at the end of this statement, so the file is in place before the
  // write.
  std::ofstream(agent_folder() / "credentials") << "not a folder";
  FileCredentialStore store(agent_folder());
  auto written = store.write(entry(store, "master-key-v1"), "text");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("File store: ", 0), 0u) << written.error();
}

TEST_F(FileCredentialStoreTest, RefusesNamesThatAreNotSingleFileNames) {
  FileCredentialStore store(agent_folder());
  // Without the length the string would stop at the zero byte and become the valid name "a".
  const std::string nul("a\0b", 3);
  for (std::string_view account : {std::string_view(""), std::string_view("."),
                                   std::string_view(".."), std::string_view("a/b"),
                                   std::string_view("/abs"), std::string_view(nul)}) {
    // Both parts end up in the file name, so each bad name is tried as account and as service.
    EXPECT_FALSE(store.entry("com.nuvari.desktop.v2", account)) << account;
    EXPECT_FALSE(store.entry(account, "master-key-v1")) << account;
  }
  EXPECT_TRUE(store.entry("com.nuvari.desktop.v2", "mcp-secret-12"));
}

TEST_F(FileCredentialStoreTest, LockExcludesOtherProcessesUntilDropped) {
  FileCredentialStore store(agent_folder());
  const auto key = entry(store, "master-key-v1");
  const auto lock_path = agent_folder() / "master-key-v1.lock";
  // 0 when the child could take the lock, 1 when another process held it.
  const auto try_in_child = [&] {
    const pid_t child = testing::fork_child();
    if (child == 0) {
      // The child opens the file anew because a flock belongs to the open file description, and
      // one inherited through fork would share the parent's lock. LOCK_NB makes it answer at once;
      // a blocking call would wait for the parent, which is itself waiting for the child. Without
      // O_CREAT, a missing lock file also gives 1.
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WEXITSTATUS(status);
  };
  {
    // The lock lasts as long as this object, so the inner scope decides when it is released.
    auto held = store.lock(key);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(mode_of(lock_path), 0600u);
    EXPECT_EQ(try_in_child(), 1);
  }
  // A 0 here also shows that the lock file stays on disk after the release, since the child cannot
  // create it.
  EXPECT_EQ(try_in_child(), 0);
}

}  // namespace
}  // namespace nuvari
