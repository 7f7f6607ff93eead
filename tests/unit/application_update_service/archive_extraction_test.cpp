/*
 * Checks that an application archive unpacks into a private folder, and that a refused or
 * unreadable one leaves nothing behind. Archives are built in memory, written to a file in a fresh
 * temporary folder and handed over as an open descriptor, with "app" beside the file as the
 * target. The tests then look at the disk: modes, link targets and contents after a success, and
 * the list of names in the temporary folder after a failure.
 */
#include "application/update_service/archive_extraction.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/test_archive.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::TestArchiveEntry;

class ArchiveExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuvari-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The archive lies next to the target, not in it. Several tests call this repeatedly; the stream
  // truncates the file each time, so no bytes of a longer earlier archive remain.
  Result<void> extract(const std::string& archive_bytes) {
    std::ofstream(root_ / "package.tar.gz", std::ios::binary) << archive_bytes;
    const int fd = ::open((root_ / "package.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto result = extract_application_archive(fd, root_ / "app");
    ::close(fd);
    return result;
  }

  // Lists one level, with hidden names included, so a leftover staging folder would show up too.
  // The order is unspecified, which does not matter as the callers expect a single name.
  std::vector<std::string> names_in_root() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Uses lstat, so a link is not followed to its target. The mask 07777 keeps the setuid, setgid
  // and sticky bits, which a mask of 0777 would hide.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(ArchiveExtractionTest, UnpacksFoldersFilesAndLinksThatStayInside) {
  // There is no entry for lib/, so that folder has to be made from the path of its first file. The
  // last entry, with a fifth field, is a hard link to data.txt.
  auto done = extract(testing::make_tar_gz({
      {"./", AE_IFDIR, "", 0755},
      {"./bin/", AE_IFDIR, "", 0755},
      {"./bin/nuvari_desktop_v2", AE_IFREG, "#!/bin/sh\n", 0755},
      {"./data.txt", AE_IFREG, "data", 0644},
      {"./bin/data-link", AE_IFLNK, "../data.txt"},
      {"./lib/libx.so.1", AE_IFREG, "lib", 0644},
      {"./lib/libx.so", AE_IFLNK, "libx.so.1"},
      {"./data-copy", AE_IFREG, "", 0644, "./data.txt"},
  }));
  ASSERT_TRUE(done) << done.error();
  const fs::path app = root_ / "app";
  // Group and other bits from the archive are dropped while the owner's execute bit is kept: 0755
  // becomes 0700 and 0644 becomes 0600.
  EXPECT_EQ(mode_of(app), 0700u);
  EXPECT_EQ(mode_of(app / "bin"), 0700u);
  EXPECT_EQ(mode_of(app / "bin/nuvari_desktop_v2"), 0700u);
  EXPECT_EQ(mode_of(app / "data.txt"), 0600u);
  EXPECT_EQ(fs::read_symlink(app / "bin/data-link"), "../data.txt");
  EXPECT_EQ(fs::read_symlink(app / "lib/libx.so"), "libx.so.1");
  // Equivalent means the same file on disk, so a copy with the same bytes would not pass.
  EXPECT_TRUE(fs::equivalent(app / "data-copy", app / "data.txt"));
  std::ifstream in(app / "bin/data-link");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
}

TEST_F(ArchiveExtractionTest, RefusesAnEntryThatCouldReachOutsideAndLeavesNothing) {
  struct Case {
    const char* what;
    std::vector<TestArchiveEntry> entries;
  };
  // Two cases pass a check made on the text alone. "a/.." looks like the folder itself, but as "a"
  // links to ".", following it and going up ends above the folder. In the last case the link stays
  // inside, yet writing bin/tool would go through it into lib.
  const std::vector<Case> cases = {
      {"parent folder", {{"../evil", AE_IFREG, "x"}}},
      {"parent folder deeper in", {{"bin/", AE_IFDIR}, {"bin/../../evil", AE_IFREG, "x"}}},
      {"absolute path", {{"/tmp/nuvari-evil", AE_IFREG, "x"}}},
      {"absolute link target", {{"passwd", AE_IFLNK, "/etc/passwd"}}},
      {"link above the folder", {{"up", AE_IFLNK, "../outside"}}},
      {"nested link above the folder", {{"d/", AE_IFDIR}, {"d/up", AE_IFLNK, "../../outside"}}},
      {"link climbing after descending", {{"a", AE_IFLNK, "."}, {"b", AE_IFLNK, "a/.."}}},
      {"character device", {{"null", AE_IFCHR}}},
      {"named pipe", {{"pipe", AE_IFIFO}}},
      {"hard link to a parent path", {{"copy", AE_IFREG, "", 0644, "../outside"}}},
      {"file after a link of the same folder name",
       {{"bin", AE_IFLNK, "lib"}, {"lib/", AE_IFDIR}, {"bin/tool", AE_IFREG, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A harmless entry comes first, so the refusal is met after unpacking could have begun, and
    // ok.txt has to be gone as well.
    std::vector<TestArchiveEntry> entries = {{"ok.txt", AE_IFREG, "fine"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto done = extract(testing::make_tar_gz(entries));
    ASSERT_FALSE(done);
    // The exact list also rules out a stray "evil" or "outside" beside the target.
    EXPECT_EQ(names_in_root(), std::vector<std::string>{"package.tar.gz"});
    EXPECT_FALSE(fs::exists("/tmp/nuvari-evil"));
  }
}

TEST_F(ArchiveExtractionTest, AnUnreadableArchiveFailsCleanly) {
  // The first input has no archive format at all; the second begins as a real gzip stream and
  // breaks off after 30 bytes.
  for (const std::string& bytes : {std::string("not an archive"),
                                   testing::make_tar_gz({{"a", AE_IFREG, "x"}}).substr(0, 30)}) {
    auto done = extract(bytes);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(kArchiveUnreadable)) << done.error();
    EXPECT_EQ(names_in_root(), std::vector<std::string>{"package.tar.gz"});
  }
}

}  // namespace
}  // namespace nuvari
