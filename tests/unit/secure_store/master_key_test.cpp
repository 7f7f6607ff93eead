/*
 * Exercises reading, writing and creating a 32-byte master key that a credential store keeps as
 * padded Base64 text. Each test seeds an in-memory store or makes it fail, calls the key
 * functions, then checks the returned key or error together with the stored text and the write
 * count. The write count guards the main rule: a new key is written only when the entry is
 * missing, so neither an unreadable store nor a damaged entry is ever overwritten. The last test
 * runs creation from many threads on one store.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/secure_store/master_key.h"
#include "platform/testing/memory_credential_store.h"
#include "support/base64.h"

namespace nuvari {
namespace {

// The key functions take only the store, so they choose these two names themselves. A different
// value here would make the tests seed and inspect another entry.
constexpr const char* kService = "com.nuvari.desktop.v2";
constexpr const char* kAccount = "master-key-v1";

TEST(MasterKeyTest, ReadsOnlyA32ByteKeyInCanonicalBase64) {
  const std::string key(32, '\x5a');
  const std::string text = encode_base64(key);
  // 32 bytes fill ten groups of three and leave two over, so the text has 11 * 4 = 44 characters
  // and ends in a single '=', which pop_back removes below.
  ASSERT_EQ(text.size(), 44u);
  std::string unpadded = text;
  unpadded.pop_back();
  // Text that decodes but gives the wrong byte count is a length error, text that does not decode
  // is a format error. Empty text decodes to zero bytes and so belongs to the first kind.
  const struct {
    const char* name;
    std::string stored;
    std::string error;  // empty: the read succeeds with `key`
  } cases[] = {
      {"32 bytes", text, ""},
      {"31 bytes", encode_base64(std::string(31, 'k')), "master keyの長さが不正です"},
      {"33 bytes", encode_base64(std::string(33, 'k')), "master keyの長さが不正です"},
      {"16 bytes", encode_base64(std::string(16, 'k')), "master keyの長さが不正です"},
      {"empty text", "", "master keyの長さが不正です"},
      {"padding removed", unpadded, "master keyの形式が不正です: "},
      {"line feed after it", text + "\n", "master keyの形式が不正です: "},
      {"URL alphabet", encode_base64url(key), "master keyの形式が不正です: "},
  };
  for (const auto& test : cases) {
    MemoryCredentialStore store;
    store.put(kService, kAccount, test.stored);
    auto read = read_master_key(store);
    if (test.error.empty()) {
      ASSERT_TRUE(read) << test.name << ": " << read.error();
      ASSERT_TRUE(*read) << test.name;
      EXPECT_EQ((*read)->view(), key) << test.name;
    } else {
      ASSERT_FALSE(read) << test.name;
      // rfind with position 0 matches only at the start, so the expected text is a prefix. Only a
      // prefix that ends in a space must have more text after it.
      EXPECT_EQ(read.error().rfind(test.error, 0), 0u) << test.name << ": " << read.error();
      if (test.error.back() == ' ') {
        EXPECT_GT(read.error().size(), test.error.size()) << "the decoder's description follows";
      }
    }
    // Reading leaves the entry as it was, even when it is refused.
    EXPECT_EQ(store.stored(kService, kAccount), test.stored) << test.name;
  }
}

TEST(MasterKeyTest, MissingEntryReadsAsNoneAndStoreFailuresAsErrors) {
  MemoryCredentialStore store;
  auto missing = read_master_key(store);
  ASSERT_TRUE(missing) << missing.error();
  // The outer result says that the store answered, the inner value that there was no entry.
  // Creation relies on this difference.
  EXPECT_FALSE(*missing);

  store.fail_reads("the keyring is locked");
  auto locked = read_master_key(store);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "資格情報ストアからの読込に失敗しました: the keyring is locked");
  auto create = read_or_create_master_key(store);
  ASSERT_FALSE(create) << "a store that cannot be read never gets a new key";
  EXPECT_EQ(store.write_count(), 0);

  // Read failures are switched off first, so that the next error can only come from the entry
  // itself. That error is passed on without the prefix used for failed reads.
  store.fail_reads(std::nullopt);
  store.fail_entry("no entry of that name");
  auto unaddressed = read_master_key(store);
  ASSERT_FALSE(unaddressed);
  EXPECT_EQ(unaddressed.error(), "no entry of that name");
}

TEST(MasterKeyTest, WritesPaddedBase64AndReportsStoreFailures) {
  MemoryCredentialStore store;
  SecretBytes key(32);
  ASSERT_TRUE(write_master_key(store, key));
  EXPECT_EQ(store.stored(kService, kAccount), std::string(43, 'A') + "=");

  store.fail_writes("no space left");
  auto failed = write_master_key(store, key);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "資格情報ストアへの保存に失敗しました: no space left");
}

TEST(MasterKeyTest, CreationStoresOnceAndNeverReplacesADamagedKey) {
  MemoryCredentialStore store;
  auto created = read_or_create_master_key(store);
  ASSERT_TRUE(created) << created.error();
  const auto text = store.stored(kService, kAccount);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 44u);
  auto again = read_or_create_master_key(store);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->view(), created->view());
  EXPECT_EQ(store.write_count(), 1);

  MemoryCredentialStore damaged;
  damaged.put(kService, kAccount, encode_base64(std::string(16, 'k')));
  auto refused = read_or_create_master_key(damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "master keyの長さが不正です");
  EXPECT_EQ(damaged.write_count(), 0);
}

TEST(MasterKeyTest, ThreadsCreatingAtOnceAgreeOnOneKey) {
  MemoryCredentialStore store;
  constexpr int kThreads = 16;
  // Each thread writes only its own element and the vector is not resized while they run, so no
  // lock is needed. A failed call leaves its element empty.
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto key = read_or_create_master_key(store);
      if (key) keys[static_cast<std::size_t>(i)] = std::string(key->view());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.write_count(), 1);
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  // Equal keys alone would also hold if every call had failed and left an empty string, so the
  // length is checked too.
  EXPECT_EQ(keys.front().size(), 32u);
}

}  // namespace
}  // namespace nuvari
