/*
 * Keeps credentials in a map keyed by service and account, with call counters and optional failure
 * texts beside it. The map, counters and failure texts are guarded by mutex_, which each method
 * takes for itself, so calls may come from several threads. Reads and writes count themselves,
 * then ask refusal() whether to go on, and only then touch the map. The credential lock uses a
 * second mutex, entry_lock_, which reads and writes do not check.
 */
#include "platform/testing/memory_credential_store.h"

namespace nuvari {
namespace {

// Owns the mutex from construction, which blocks until it is free, to destruction. It must be
// destroyed on the thread that took it, and before the store.
class MemoryLock final : public CredentialLock {
 public:
  explicit MemoryLock(std::mutex& mutex) : held_(mutex) {}

 private:
  std::unique_lock<std::mutex> held_;
};

}  // namespace

Result<CredentialEntry> MemoryCredentialStore::entry(std::string_view service,
                                                     std::string_view account) const {
  std::lock_guard guard(mutex_);
  if (entry_failure_) return fail(*entry_failure_);
  return CredentialEntry{std::string(service), std::string(account)};
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const CredentialEntry& entry) {
  std::lock_guard guard(mutex_);
  // Counted before the refusal check, so a refused read still raises the count.
  ++reads_;
  if (auto refused = refusal(read_failure_)) return fail(*refused);
  auto found = entries_.find({entry.service, entry.account});
  // A missing entry is a success holding no text, not a failure.
  if (found == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

Result<void> MemoryCredentialStore::write(const CredentialEntry& entry, std::string_view text) {
  std::lock_guard guard(mutex_);
  ++writes_;
  if (auto refused = refusal(write_failure_)) return fail(*refused);
  entries_[{entry.service, entry.account}] = std::string(text);
  return {};
}

Result<std::unique_ptr<CredentialLock>> MemoryCredentialStore::lock(const CredentialEntry&) {
  {
    std::lock_guard guard(mutex_);
    if (lock_failure_) return fail(*lock_failure_);
  }
  // mutex_ is already released here: waiting with it held would block the holder's own reads and
  // writes. All entries share this one lock, so locking two at once on one thread must not happen.
  return std::make_unique<MemoryLock>(entry_lock_);
}

std::optional<std::string> MemoryCredentialStore::refusal(
    const std::optional<std::string>& injected) const {
  // The end takes precedence over an injected failure.
  if (end_.tripped()) return std::string(backend_name()) + ": " + std::string(kApplicationEnding);
  return injected;
}

std::optional<std::string> MemoryCredentialStore::stored(const std::string& service,
                                                         const std::string& account) const {
  std::lock_guard guard(mutex_);
  auto found = entries_.find({service, account});
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

// Bypasses the write count, injected failures and the end signal, replacing any earlier text.
void MemoryCredentialStore::put(const std::string& service, const std::string& account,
                                const std::string& text) {
  std::lock_guard guard(mutex_);
  entries_[{service, account}] = text;
}

std::size_t MemoryCredentialStore::entry_count() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

int MemoryCredentialStore::read_count() const {
  std::lock_guard guard(mutex_);
  return reads_;
}

int MemoryCredentialStore::write_count() const {
  std::lock_guard guard(mutex_);
  return writes_;
}

// Leaves a held credential lock and the end signal as they are.
void MemoryCredentialStore::reset() {
  std::lock_guard guard(mutex_);
  entries_.clear();
  reads_ = 0;
  writes_ = 0;
  entry_failure_.reset();
  read_failure_.reset();
  write_failure_.reset();
  lock_failure_.reset();
}

// Passing nullopt lets the operation succeed again.
void MemoryCredentialStore::fail_entry(std::optional<std::string> description) {
  std::lock_guard guard(mutex_);
  entry_failure_ = std::move(description);
}

void MemoryCredentialStore::fail_reads(std::optional<std::string> description) {
  std::lock_guard guard(mutex_);
  read_failure_ = std::move(description);
}

void MemoryCredentialStore::fail_writes(std::optional<std::string> description) {
  std::lock_guard guard(mutex_);
  write_failure_ = std::move(description);
}

void MemoryCredentialStore::fail_locks(std::optional<std::string> description) {
  std::lock_guard guard(mutex_);
  lock_failure_ = std::move(description);
}

}  // namespace nuvari
