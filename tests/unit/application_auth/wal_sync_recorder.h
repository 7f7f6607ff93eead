/*
 * SQLite reaches files through a VFS, and this code puts a thin shim in front of the default one.
 * Opening a file lays a small wrapper before the default VFS's own file object and hands SQLite
 * the table kMethods, whose entries find the real file behind the wrapper and forward the call.
 * Writes and syncs pass through record() first, which appends to events_ when the file is a WAL.
 * Connections opened through the shim must be closed before the recorder is destroyed, because
 * their files point back to it.
 */
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvari::testing {

// The default SQLite VFS, wrapped for as long as this object lives, so that it records in order
// each write to a database's WAL and each sync of it, with whether `mark` existed then ("write,
// marked", "sync, unmarked", ...): what a power cut could lose, and whether the mark still held the
// end meanwhile. Only connections opened meanwhile use it.
class WalSyncRecorder {
 public:
  explicit WalSyncRecorder(std::filesystem::path mark) : mark_(std::move(mark)) {
    base_ = sqlite3_vfs_find(nullptr);
    // Starting from a copy keeps the default VFS's other callbacks; only the fields set below
    // differ.
    vfs_ = *base_;
    vfs_.zName = "nuvari-wal-sync-recorder";
    // SQLite allocates szOsFile bytes for each file, so the size has to cover the wrapper and the
    // real file placed right behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~WalSyncRecorder() {
    // SQLite keeps the address of vfs_ rather than a copy, so it has to leave the registry before
    // the member dies.
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  // A copy's vfs_ would still carry the first object's address in pAppData and would not be the
  // registered one.
  WalSyncRecorder(const WalSyncRecorder&) = delete;
  WalSyncRecorder& operator=(const WalSyncRecorder&) = delete;

  const std::vector<std::string>& events() const { return events_; }
  void forget() { events_.clear(); }

 private:
  // The wrapper's part of a file, followed by the default VFS's file.
  struct File {
    // Has to stay the first member: SQLite passes a sqlite3_file pointer, which of() casts
    // straight to File.
    sqlite3_file base;
    WalSyncRecorder* recorder;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static const sqlite3_io_methods* real_methods(sqlite3_file* file) {
    return of(file)->real()->pMethods;
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* recorder = static_cast<WalSyncRecorder*>(vfs->pAppData);
    File* wrapped = of(file);
    wrapped->recorder = recorder;
    wrapped->wal = (flags & SQLITE_OPEN_WAL) != 0;
    // SQLite calls xClose even after a failed open if pMethods is set, so the table is installed
    // only when the real file got one of its own.
    wrapped->base.pMethods = nullptr;
    const int code = recorder->base_->xOpen(recorder->base_, name, wrapped->real(), flags, out_flags);
    if (wrapped->real()->pMethods != nullptr) wrapped->base.pMethods = &kMethods;
    return code;
  }

  void record(File* file, std::string_view event) {
    if (!file->wal) return;
    std::error_code ignored;
    // A lookup that fails with an error counts as unmarked instead of throwing through SQLite's C
    // code.
    const bool marked = std::filesystem::exists(mark_, ignored);
    events_.push_back(std::string(event) + (marked ? ", marked" : ", unmarked"));
  }

  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    // Recorded before forwarding, so an event stands for an attempt, whatever the real write
    // returns, and the mark is looked up before the data is handed on.
    of(file)->recorder->record(of(file), "write");
    return real_methods(file)->xWrite(of(file)->real(), data, amount, offset);
  }
  static int sync(sqlite3_file* file, int flags) {
    of(file)->recorder->record(of(file), "sync");
    return real_methods(file)->xSync(of(file)->real(), flags);
  }

  // The entries are matched by position, so their order must follow sqlite3_io_methods. Version 3
  // tells SQLite that the shared-memory calls, which WAL mode normally needs, and the fetch calls
  // are present.
  static inline const sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return real_methods(f)->xClose(of(f)->real()); },
      [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) {
        return real_methods(f)->xRead(of(f)->real(), d, n, o);
      },
      &write,
      [](sqlite3_file* f, sqlite3_int64 size) {
        return real_methods(f)->xTruncate(of(f)->real(), size);
      },
      &sync,
      [](sqlite3_file* f, sqlite3_int64* size) {
        return real_methods(f)->xFileSize(of(f)->real(), size);
      },
      [](sqlite3_file* f, int lock) { return real_methods(f)->xLock(of(f)->real(), lock); },
      [](sqlite3_file* f, int lock) { return real_methods(f)->xUnlock(of(f)->real(), lock); },
      [](sqlite3_file* f, int* out) {
        return real_methods(f)->xCheckReservedLock(of(f)->real(), out);
      },
      [](sqlite3_file* f, int op, void* arg) {
        return real_methods(f)->xFileControl(of(f)->real(), op, arg);
      },
      [](sqlite3_file* f) { return real_methods(f)->xSectorSize(of(f)->real()); },
      [](sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(of(f)->real()); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real_methods(f)->xShmMap(of(f)->real(), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return real_methods(f)->xShmLock(of(f)->real(), offset, n, flags);
      },
      [](sqlite3_file* f) { real_methods(f)->xShmBarrier(of(f)->real()); },
      [](sqlite3_file* f, int remove) { return real_methods(f)->xShmUnmap(of(f)->real(), remove); },
      [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return real_methods(f)->xFetch(of(f)->real(), offset, amount, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return real_methods(f)->xUnfetch(of(f)->real(), offset, page);
      },
  };

  std::filesystem::path mark_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::vector<std::string> events_;
};

}  // namespace nuvari::testing
