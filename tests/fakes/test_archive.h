#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>
#include <vector>

// Builds .tar.gz archives entry by entry in memory, so a test can make the entries no careful
// packer would write (absolute paths, "..", escaping links, devices). Users link
// PkgConfig::LIBARCHIVE.
namespace nuvari::testing {

struct TestArchiveEntry {
  TestArchiveEntry(std::string path, mode_t type = AE_IFREG, std::string content = "",
                   mode_t permissions = 0644, std::string hard_link = "")
      : path(std::move(path)),
        type(type),
        content(std::move(content)),
        permissions(permissions),
        hard_link(std::move(hard_link)) {}

  std::string path;
  mode_t type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO ...
  std::string content;     // a file's bytes, or a symbolic link's target
  mode_t permissions = 0644;
  std::string hard_link;  // when set, a hard link to this earlier entry
};

inline std::string make_tar_gz(const std::vector<TestArchiveEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  // Packages of whole executables are made in tests: speed over size.
  archive_write_set_filter_option(writer, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.permissions);
    if (!item.hard_link.empty()) archive_entry_set_hardlink(entry, item.hard_link.c_str());
    if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.content.c_str());
    if (item.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    const bool has_data = item.type == AE_IFREG && item.hard_link.empty();
    archive_entry_set_size(entry, has_data ? static_cast<la_int64_t>(item.content.size()) : 0);
    archive_write_header(writer, entry);
    if (has_data) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

}  // namespace nuvari::testing
