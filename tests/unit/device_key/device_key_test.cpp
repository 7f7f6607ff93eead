/*
 * Checks how a device key is created in a credential store and loaded from it, using an in-memory
 * store that counts writes and can be told to fail. The first call stores the key as base64 of a
 * fixed-size DER document, and later calls must read that entry back without writing. An entry
 * that cannot be read is an error and is never replaced, since a new key would silently change the
 * device's identity. Threads that arrive at once must end up with the same key.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/device_key/device_key.h"
#include "platform/testing/memory_credential_store.h"
#include "support/base64.h"

namespace nuvari {
namespace {

constexpr const char* kService = "com.nuvari.desktop.v2";
constexpr const char* kAccount = "device-key-v1";

std::string stored_document(const MemoryCredentialStore& store) {
  auto text = store.stored(kService, kAccount);
  EXPECT_TRUE(text);
  return decode_base64(text.value_or("")).value_or("");
}

TEST(DeviceKeyTest, FirstUseStoresA138ByteDocumentThatLaterUsesLoad) {
  MemoryCredentialStore store;
  auto first = load_or_create_device_key(store);
  ASSERT_TRUE(first) << first.error();
  const auto text = store.stored(kService, kAccount);
  ASSERT_TRUE(text);
  // 138 bytes are 46 groups of three, so base64 gives 46 * 4 = 184 characters and needs no
  // padding.
  EXPECT_EQ(text->size(), 184u);
  const auto document = stored_document(store);
  ASSERT_EQ(document.size(), kDeviceKeyDocumentSize);
  // A DER SEQUENCE whose length takes one extra byte: 0x87 is 135, and 3 header bytes + 135 = 138.
  EXPECT_EQ(document.substr(0, 3), "\x30\x81\x87");

  auto second = load_or_create_device_key(store);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->public_x(), first->public_x());
  EXPECT_EQ(second->public_y(), first->public_y());
  // Still the one write of the first call, so the second call only loaded.
  EXPECT_EQ(store.write_count(), 1);
  EXPECT_EQ(store.stored(kService, kAccount), text);
}

TEST(DeviceKeyTest, DamagedEntriesFailAndStayAsTheyWere) {
  MemoryCredentialStore good;
  ASSERT_TRUE(load_or_create_device_key(good));
  const auto document = stored_document(good);
  // Flips the lowest bit of one byte and leaves the length as it was. The scalar fills bytes 36 to
  // 67, so offset 40 damages the scalar, while 137, the last byte, damages the public point.
  const auto changed = [&](std::size_t at) {
    auto copy = document;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return encode_base64(copy);
  };
  const struct {
    const char* name;
    std::string text;
    std::string message;  // a prefix for the messages that end in a description
  } cases[] = {
      {"not base64", "not base64!", "端末の鍵の形式が不正です: "},
      {"base64 without padding", encode_base64(document).substr(0, 183), "端末の鍵の形式が不正です: "},
      {"16 bytes", encode_base64(std::string(16, 'k')), "端末の鍵を読めませんでした"},
      {"a document one byte short", encode_base64(document.substr(0, 137)),
       "端末の鍵を読めませんでした"},
      {"another algorithm identifier", changed(20), "端末の鍵を読めませんでした"},
      {"a point that is not the scalar's", changed(137), "端末の鍵を読めませんでした"},
      {"a scalar that is not the point's", changed(40), "端末の鍵を読めませんでした"},
      {"a zero scalar",
       encode_base64(document.substr(0, 36) + std::string(32, '\0') + document.substr(68)),
       "端末の鍵を読めませんでした"},
  };
  for (const auto& test : cases) {
    MemoryCredentialStore store;
    store.put(kService, kAccount, test.text);
    auto key = load_or_create_device_key(store);
    ASSERT_FALSE(key) << test.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(key.error().rfind(test.message, 0), 0u) << test.name << ": " << key.error();
    EXPECT_EQ(store.stored(kService, kAccount), test.text) << test.name;
    EXPECT_EQ(store.write_count(), 0) << test.name;
  }
}

TEST(DeviceKeyTest, CredentialStoreFailuresCarryTheStoresDescription) {
  const struct {
    const char* name;
    void (*inject)(MemoryCredentialStore&);
    // A failed lock is reported with the same prefix as a failed write; a failed entry carries the
    // store's text alone.
    std::string message;
  } cases[] = {
      {"entry", [](MemoryCredentialStore& s) { s.fail_entry("no such entry name"); },
       "no such entry name"},
      {"read", [](MemoryCredentialStore& s) { s.fail_reads("keyring locked"); },
       "資格情報ストアからの読込に失敗しました: keyring locked"},
      {"write", [](MemoryCredentialStore& s) { s.fail_writes("disk full"); },
       "資格情報ストアへの保存に失敗しました: disk full"},
      {"lock", [](MemoryCredentialStore& s) { s.fail_locks("lock folder missing"); },
       "資格情報ストアへの保存に失敗しました: lock folder missing"},
  };
  for (const auto& test : cases) {
    MemoryCredentialStore store;
    test.inject(store);
    auto key = load_or_create_device_key(store);
    ASSERT_FALSE(key) << test.name;
    EXPECT_EQ(key.error(), test.message) << test.name;
    EXPECT_EQ(store.entry_count(), 0u) << test.name;
  }
}

TEST(DeviceKeyTest, ThreadsCreatingAtOnceAgreeOnOneKey) {
  MemoryCredentialStore store;
  constexpr int kThreads = 8;
  // Each thread writes only its own element, so the vector needs no lock. A thread whose call
  // fails leaves zeros there, which the comparison at the end then shows as a difference.
  std::vector<std::array<std::uint8_t, 32>> xs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto key = load_or_create_device_key(store);
      if (key) xs[static_cast<std::size_t>(i)] = key->public_x();
    });
  }
  for (auto& thread : threads) thread.join();
  // One thread creates the key and the other seven have to load it.
  EXPECT_EQ(store.write_count(), 1);
  for (const auto& x : xs) EXPECT_EQ(x, xs.front());
}

}  // namespace
}  // namespace nuvari
