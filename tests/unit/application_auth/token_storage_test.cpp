#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "application/auth/ended_tokens_mark.h"
#include "application/auth/token_storage.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/set_up_steps.h"
#include "platform/testing/variable_scope.h"
#include "support/base64.h"
#include "wal_sync_recorder.h"

namespace nuvari {
namespace {

std::string id_token(std::string_view payload) { return "h." + encode_base64url(payload) + ".s"; }

StoredTokens tokens_with(std::optional<std::string> id, std::string access = "at") {
  return StoredTokens{std::move(access), "rt", std::move(id), 1700000000, "https://op/token", std::nullopt,
                      std::nullopt, "cid"};
}

class TokenStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvari-tokens-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    auto database = open_database(folder_ / "desktop-v2.sqlite3");
    ASSERT_TRUE(database) << database.error();
    database_ = std::move(*database);
  }
  void TearDown() override {
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  std::optional<std::string> subject() { return get_setting(*database_, "authSubject").value(); }

  void put_vault_entry(const std::string& text) {
    auto stored = database_->locked([&](sqlite::Connection& connection) {
      return store_secret(connection, store_, "auth", "oidc-tokens", text);
    });
    ASSERT_TRUE(stored) << stored.error();
  }

  std::optional<std::string> vault_entry() {
    auto read = database_->locked([&](sqlite::Connection& connection) {
      return read_secret(connection, store_, "auth", "oidc-tokens");
    });
    return read ? *read : std::nullopt;
  }

  // Has `database` refuse every delete of a vault row, or lets deletes through again.
  static void refuse_vault_deletes(DesktopDatabase& database, bool refused) {
    ASSERT_TRUE(database.locked([&](sqlite::Connection& connection) {
      return connection.execute(refused ? "CREATE TRIGGER refuse_delete BEFORE DELETE ON secure_secret "
                                          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"
                                        : "DROP TRIGGER refuse_delete");
    }));
  }

  // A database path in the test's folder whose name is the longest a file may have, so that the
  // mark's name beside it is one too long.
  std::filesystem::path unmarkable_database_path() const {
    return folder_ / std::string(NAME_MAX - std::string(".tokens-to-delete").size() + 1, 'd');
  }

  std::filesystem::path folder_;
  std::unique_ptr<DesktopDatabase> database_;
  MemoryCredentialStore store_;
  AuthState state_;
};

TEST_F(TokenStorageTest, AFirstLoadWithoutEntryMarksTheCacheLoaded) {
  auto loaded = load_cached_auth_tokens(state_, *database_, store_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);
  put_vault_entry(serialize_stored_tokens(tokens_with(std::nullopt)));
  // Answered from the cache: the entry written behind its back is not read.
  EXPECT_EQ(load_cached_auth_tokens(state_, *database_, store_).value(), std::nullopt);
}

// Nobody is signed in until a set is loaded or a sign-in saves one: only then has the session an
// end to tell (`session_expired_notified` cleared).
TEST_F(TokenStorageTest, OnlyALoadedOrSignedInSetHasAnEndToTell) {
  const struct {
    const char* name;
    std::optional<std::string> vault_entry;
    bool end_to_tell;
  } cases[] = {
      {"nothing_stored", std::nullopt, false},
      {"a_damaged_entry", "{not json", false},
      {"a_stored_set", serialize_stored_tokens(tokens_with(std::nullopt)), true},
  };
  for (const auto& c : cases) {
    if (c.vault_entry) put_vault_entry(*c.vault_entry);
    AuthState state;
    EXPECT_TRUE(state.session_expired_notified) << c.name;
    (void)load_cached_auth_tokens(state, *database_, store_);
    EXPECT_EQ(!state.session_expired_notified, c.end_to_tell) << c.name;
  }
  AuthState state;
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state, tokens_with(std::nullopt), true));
  EXPECT_FALSE(state.session_expired_notified) << "a sign-in's set";
}

TEST_F(TokenStorageTest, ADamagedEntryFailsEveryLoadAndIsKept) {
  for (const std::string damaged : {"{not json", R"({"accessToken":"a","expiresAt":1,"tokenEndpoint":"t"})"}) {
    AuthState state;
    put_vault_entry(damaged);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = load_cached_auth_tokens(state, *database_, store_);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().rfind("保存された認証情報が不正です: ", 0), 0u) << loaded.error();
    }
    EXPECT_EQ(vault_entry(), damaged);
  }
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state_, tokens_with(std::nullopt), true));
  EXPECT_EQ(load_cached_auth_tokens(state_, *database_, store_).value(), tokens_with(std::nullopt));
}

// The stored text is a secret: a fault names the kind and place, never the value.
TEST_F(TokenStorageTest, AFaultInTheStoredTextNeverQuotesIt) {
  const std::string token = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.c2lnbmF0dXJl";
  const struct {
    std::string stored;
    std::string fault;
  } cases[] = {
      {"\"" + token + "\"", "invalid type: string, expected struct StoredTokens"},
      {R"({"accessToken":"a","expiresAt":")" + token + R"(","tokenEndpoint":"t","clientId":"c"})",
       "invalid type: string, expected i64"},
      {R"({"accessToken":"a","expiresAt":1.5,"tokenEndpoint":"t","clientId":"c"})",
       "invalid type: floating point, expected i64"},
      {"[\"" + token + "\",17]", "invalid type: integer, expected a string"},
      {"\"" + token, "EOF while parsing a string at line 1 column 43"},
  };
  for (const auto& c : cases) {
    AuthState state;
    put_vault_entry(c.stored);
    auto loaded = load_cached_auth_tokens(state, *database_, store_);
    ASSERT_FALSE(loaded) << c.stored;
    EXPECT_EQ(loaded.error(), "保存された認証情報が不正です: " + c.fault);
  }
}

// Every way out of a save leaves the cache holding what the vault holds.
TEST_F(TokenStorageTest, AFailedSaveLeavesVaultAndCacheAgreeing) {
  const auto before = tokens_with(std::nullopt, "old");
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state_, before, true));

  // An expiry the marker cannot record: refused before anything is written.
  auto far_future = tokens_with(std::nullopt, "far");
  far_future.expires_at = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(save_stored_tokens(*database_, store_, state_, far_future, false).error(), "invalid token expiration");
  EXPECT_EQ(vault_entry(), serialize_stored_tokens(before));
  EXPECT_EQ(load_cached_auth_tokens(state_, *database_, store_).value(), before);

  // A marker write that fails after the vault took the new set: the cache has it too.
  ASSERT_TRUE(database_->locked([](sqlite::Connection& connection) {
    return connection.execute(
        "CREATE TRIGGER no_marker BEFORE INSERT ON auth_token BEGIN SELECT RAISE(ABORT,'marker refused'); END");
  }));
  const auto after = tokens_with(std::nullopt, "new");
  EXPECT_EQ(save_stored_tokens(*database_, store_, state_, after, false).error(), "marker refused");
  EXPECT_EQ(vault_entry(), serialize_stored_tokens(after));
  EXPECT_EQ(load_cached_auth_tokens(state_, *database_, store_).value(), after);
}

// A sign-in's set that the vault took but whose marker failed is never served: the save takes it
// out again before anyone can read it, and one whose delete fails too waits, marked, for a later
// delete. The set it replaced is gone either way.
TEST_F(TokenStorageTest, ASignInsSetThatCouldNotBeStoredWholeIsNeverServed) {
  for (const bool delete_refused : {false, true}) {
    SCOPED_TRACE(delete_refused ? "delete_refused" : "deleted");
    TearDown();
    SetUp();
    AuthState state;
    ASSERT_TRUE(save_stored_tokens(*database_, store_, state, tokens_with(std::nullopt, "old"), true));
    ASSERT_TRUE(database_->locked([&](sqlite::Connection& connection) -> Result<void> {
      auto refused = connection.execute(
          "CREATE TRIGGER no_marker BEFORE INSERT ON auth_token BEGIN SELECT RAISE(ABORT,'marker refused'); END");
      if (!refused || !delete_refused) return refused;
      return connection.execute(
          "CREATE TRIGGER refuse_delete BEFORE DELETE ON secure_secret "
          "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    }));
    const auto after = tokens_with(std::nullopt, "new");
    EXPECT_EQ(save_stored_tokens(*database_, store_, state, after, true).error(), "marker refused");
    EXPECT_EQ(load_cached_auth_tokens(state, *database_, store_).value(), std::nullopt);
    EXPECT_EQ(vault_entry().has_value(), delete_refused);
    EXPECT_EQ(read_ended_tokens_mark(database_->path()).has_value(), delete_refused);
  }
}

TEST_F(TokenStorageTest, SavesAndServesTheTokenSet) {
  const auto tokens = tokens_with(id_token(R"({"sub":"user-1"})"));
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state_, tokens, true));
  EXPECT_EQ(vault_entry(), serialize_stored_tokens(tokens));
  EXPECT_EQ(subject(), "user-1");
  AuthState fresh;
  EXPECT_EQ(load_cached_auth_tokens(fresh, *database_, store_).value(), tokens);
  auto marker = database_->locked([](sqlite::Connection& connection) {
    return connection.query_text("SELECT access_token FROM auth_token");
  });
  EXPECT_EQ(marker.value(), "secure:auth:oidc-tokens");
}

TEST_F(TokenStorageTest, TheSubjectGuard) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> id;  // the new ID token's payload
    bool new_sign_in;
    bool saved;
    std::optional<std::string> subject_after;
  };
  const Case cases[] = {
      {"refresh_same_subject_trimmed", "user-1", R"({"sub":"  user-1 "})", false, true, "user-1"},
      {"refresh_other_subject_refused", "user-1", R"({"sub":"user-2"})", false, false, "user-1"},
      {"refresh_without_id_token_keeps", "user-1", std::nullopt, false, true, "user-1"},
      {"refresh_undecodable_id_token_keeps", "user-1", "not a token", false, true, "user-1"},
      {"refresh_sets_a_first_subject", std::nullopt, R"({"sub":"user-9"})", false, true, "user-9"},
      {"refresh_blank_subject_keeps", "user-1", R"({"sub":"   "})", false, true, "user-1"},
      {"sign_in_replaces_subject", "user-1", R"({"sub":"user-2"})", true, true, "user-2"},
      {"sign_in_without_subject_deletes", "user-1", R"({"name":"x"})", true, true, std::nullopt},
      {"sign_in_numeric_subject_deletes", "user-1", R"({"sub":7})", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    AuthState state;
    const auto before = tokens_with(std::nullopt, "old");
    ASSERT_TRUE(save_stored_tokens(*database_, store_, state, before, false));
    if (c.stored) {
      ASSERT_TRUE(set_setting(*database_, "authSubject", *c.stored));
    } else {
      ASSERT_TRUE(delete_setting(*database_, "authSubject"));
    }
    std::optional<std::string> token;
    if (c.id) token = c.id->front() == '{' ? id_token(*c.id) : *c.id;
    const auto after = tokens_with(token, "new");
    auto saved = save_stored_tokens(*database_, store_, state, after, c.new_sign_in);
    EXPECT_EQ(saved.has_value(), c.saved) << c.name;
    if (!c.saved) {
      EXPECT_EQ(saved.error(), "トークンの更新で利用者（sub）が変わったため保存しませんでした") << c.name;
    }
    EXPECT_EQ(subject(), c.subject_after) << c.name;
    EXPECT_EQ(vault_entry(), serialize_stored_tokens(c.saved ? after : before)) << c.name;
    EXPECT_EQ(load_cached_auth_tokens(state, *database_, store_).value(), c.saved ? after : before) << c.name;
  }
}

TEST_F(TokenStorageTest, ClearingEmptiesTheVaultAndTheCache) {
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state_, tokens_with(std::nullopt), true));
  ASSERT_TRUE(end_auth_session(*database_, state_));
  EXPECT_EQ(vault_entry(), std::nullopt);
  EXPECT_EQ(load_cached_auth_tokens(state_, *database_, store_).value(), std::nullopt);
  EXPECT_TRUE(end_auth_session(*database_, state_));  // nothing left to delete is no failure
}

// A clear whose delete fails answers the failure, and the stored set stays, marked; the cache holds
// nothing of it all the same, so that nothing in the agent goes on using it. The next start
// (another connection, a fresh cache) deletes it before anything reads it; while that fails too,
// the set is still not loaded.
TEST_F(TokenStorageTest, AFailedDeleteIsMarkedAndMadeAtTheNextStart) {
  struct Case {
    const char* name;
    void (*break_database)(DesktopDatabase&);
    std::string error;
    // Whether the next start finds the database refusing the delete too.
    bool refused_at_start;
  };
  const Case cases[] = {
      {"delete_refused",
       [](DesktopDatabase& database) {
         refuse_vault_deletes(database, true);
       },
       "refused by the test", true},
      {"database_lock_poisoned",
       [](DesktopDatabase& database) {
         try {
           (void)database.locked(
               [](sqlite::Connection&) -> Result<void> { throw std::runtime_error("holder failed"); });
         } catch (const std::runtime_error&) {
         }
       },
       "database lock poisoned", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / (std::string(c.name) + ".sqlite3");
    auto database = open_database(path);
    ASSERT_TRUE(database) << database.error();
    AuthState state;
    ASSERT_TRUE(save_stored_tokens(**database, store_, state,
                                   tokens_with(id_token(R"({"sub":"user-1"})")), true));
    ASSERT_TRUE(set_setting(**database, "activeProfile", "organization"));
    c.break_database(**database);

    auto cleared = end_auth_session(**database, state);
    ASSERT_TRUE(cleared) << cleared.error();
    ASSERT_TRUE(cleared->set_stays) << "the delete failed";
    EXPECT_NE(cleared->set_stays->find(c.error), std::string::npos) << *cleared->set_stays;
    EXPECT_TRUE(read_ended_tokens_mark((*database)->path()).has_value());
    auto cached = load_cached_auth_tokens(state, **database, store_);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_FALSE(*cached) << "the cache still holds the set whose delete failed";

    auto other = open_database(path);
    ASSERT_TRUE(other) << other.error();
    const auto stored = [&] {
      return (*other)
          ->locked([](sqlite::Connection& connection) -> Result<bool> {
            auto set = has_secret(connection, "auth", "oidc-tokens");
            auto rows = connection.query_int("SELECT COUNT(*) FROM auth_token");
            if (!set || !rows) return fail("unreadable");
            return *set || *rows > 0;
          })
          .value();
    };
    ASSERT_TRUE(stored());
    AuthState started;
    auto deleted = delete_ended_auth_tokens(**other, started);
    EXPECT_EQ(deleted.has_value(), !c.refused_at_start);
    EXPECT_EQ(load_cached_auth_tokens(started, **other, store_).value(), std::nullopt);
    if (c.refused_at_start) {
      EXPECT_TRUE(stored());
      EXPECT_TRUE(read_ended_tokens_mark((*other)->path()).has_value());
      refuse_vault_deletes(**other, false);
      AuthState restarted;
      ASSERT_TRUE(delete_ended_auth_tokens(**other, restarted));
    }
    EXPECT_FALSE(stored());
    EXPECT_EQ(get_setting(**other, "authSubject").value(), std::nullopt);
    EXPECT_FALSE(read_ended_tokens_mark((*other)->path()).has_value());
  }
}

// What the start deletes: a set whose session ended, never a signed-in one.
TEST_F(TokenStorageTest, TheStartDeletesOnlyASetWhoseSessionEnded) {
  struct Case {
    const char* name;
    bool profile_active;
    // A clear that could not delete the set, and then, perhaps, a sign-in that replaced it.
    bool failed_clear;
    bool signed_in_again;
    bool kept;
  };
  const Case cases[] = {
      {"signed_in", true, false, false, true},
      {"signed_out_by_an_earlier_version", false, false, false, false},
      {"marked_while_the_profile_stayed", true, true, false, false},
      {"signed_in_again_after_the_failed_clear", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    AuthState state;
    const auto tokens = tokens_with(std::nullopt);
    ASSERT_TRUE(save_stored_tokens(*database_, store_, state, tokens, true));
    if (c.profile_active) {
      ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
    }
    if (c.failed_clear) {
      refuse_vault_deletes(*database_, true);
      auto cleared = end_auth_session(*database_, state);
      ASSERT_TRUE(cleared && cleared->set_stays) << "the delete failed";
      refuse_vault_deletes(*database_, false);
    }
    if (c.signed_in_again) {
      ASSERT_TRUE(save_stored_tokens(*database_, store_, state, tokens, true));
    }

    AuthState started;
    ASSERT_TRUE(delete_ended_auth_tokens(*database_, started));
    EXPECT_EQ(load_cached_auth_tokens(started, *database_, store_).value(),
              c.kept ? std::optional(tokens) : std::nullopt);
    EXPECT_EQ(vault_entry().has_value(), c.kept);
    EXPECT_FALSE(read_ended_tokens_mark(database_->path()).has_value());
  }
}

// Where even the mark cannot be written (its name is too long here; a read-only or failing disk
// alike), the agent remembers the delete itself: its end deletes the set, or, refused again, marks
// it once more. The clear answers both errors.
TEST_F(TokenStorageTest, ASetThatCouldNotBeMarkedIsDeletedAtTheAgentsEnd) {
  const auto path = unmarkable_database_path();
  for (const bool refused_at_the_end : {false, true}) {
    SCOPED_TRACE(refused_at_the_end ? "refused_at_the_end" : "deleted_at_the_end");
    std::filesystem::remove(path);
    auto database = open_database(path);
    ASSERT_TRUE(database) << database.error();
    AuthState state;
    ASSERT_TRUE(save_stored_tokens(**database, store_, state, tokens_with(std::nullopt), true));
    ASSERT_TRUE(set_setting(**database, "activeProfile", "organization"));
    refuse_vault_deletes(**database, true);

    auto cleared = end_auth_session(**database, state);
    ASSERT_TRUE(cleared && cleared->set_stays) << "the delete failed";
    EXPECT_NE(cleared->set_stays->find("refused by the test; the token set could not be marked for deletion: "),
              std::string::npos)
        << *cleared->set_stays;
    EXPECT_FALSE(read_ended_tokens_mark((*database)->path()).has_value());

    if (!refused_at_the_end) refuse_vault_deletes(**database, false);
    const auto at_the_end = delete_ended_auth_tokens(**database, state);
    EXPECT_EQ(at_the_end.has_value(), !refused_at_the_end);
    const auto stored = (*database)->locked([](sqlite::Connection& connection) {
      return has_secret(connection, "auth", "oidc-tokens");
    });
    EXPECT_EQ(stored.value(), refused_at_the_end);
    if (!refused_at_the_end) continue;
    // The end tries the mark again, and the delete after it, until one succeeds.
    refuse_vault_deletes(**database, false);
    ASSERT_TRUE(delete_ended_auth_tokens(**database, state));
    EXPECT_FALSE((*database)->locked([](sqlite::Connection& connection) {
      return has_secret(connection, "auth", "oidc-tokens");
    }).value());
  }
}

// What ends a row, its delete or a sign-in's write over it where its delete had failed, is on disk
// before the row's mark goes: every write to the WAL made while the mark existed is followed by a
// sync of the WAL made while it still existed (a power cut in between would keep the mark's removal
// and lose the end).
TEST_F(TokenStorageTest, WhatEndsTheRowIsOnDiskBeforeItsMarkGoes) {
  for (const bool written_over : {false, true}) {
    SCOPED_TRACE(written_over ? "written_over_by_a_sign_in" : "deleted");
    const auto path = folder_ / (written_over ? "written-over.sqlite3" : "deleted.sqlite3");
    testing::WalSyncRecorder recorder(path.string() + ".tokens-to-delete");
    auto database = open_database(path);
    ASSERT_TRUE(database) << database.error();
    AuthState state;
    ASSERT_TRUE(save_stored_tokens(**database, store_, state, tokens_with(std::nullopt, "ended"), true));
    ASSERT_TRUE(set_setting(**database, "activeProfile", "organization"));
    if (written_over) {
      refuse_vault_deletes(**database, true);
      auto ended = end_auth_session(**database, state);
      ASSERT_TRUE(ended && ended->set_stays) << "the delete failed";
      refuse_vault_deletes(**database, false);
    }
    recorder.forget();

    if (written_over) {
      ASSERT_TRUE(save_stored_tokens(**database, store_, state, tokens_with(std::nullopt, "new"), true));
    } else {
      auto ended = end_auth_session(**database, state);
      ASSERT_TRUE(ended && !ended->set_stays);
    }
    EXPECT_FALSE(read_ended_tokens_mark(path).has_value());
    const auto& events = recorder.events();
    const auto last_marked_write = std::find(events.rbegin(), events.rend(), "write, marked");
    ASSERT_NE(last_marked_write, events.rend()) << "nothing was written while the mark existed";
    std::string all;
    for (const auto& event : events) all += event + "; ";
    EXPECT_NE(std::find(events.rbegin(), last_marked_write, "sync, marked"), last_marked_write)
        << all;
  }
}

// What a session's end leaves on a full disk, and what the next start makes of it, in a child of
// the test with a small tmpfs of its own (a mount namespace of its own) that a filler fills up: the
// named mark finds no room, an empty one is written instead, and the next start, the disk freed,
// loads nothing of the ended set and deletes it. The delete is refused at the end, as the full disk
// would refuse it once its journal must grow. The tmpfs covers `folder`, in the child's view only.
// "absent: ..." where the machine allows the test no namespace or tmpfs.
std::string end_on_a_full_disk(const std::filesystem::path& folder) {
  return testing::returned_in_a_child([&]() -> std::string {
    const auto failed = [](const char* step, bool absent) {
      return std::string(absent ? "absent: " : "failed: ") + step + ": " + std::strerror(errno);
    };
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0)
      return failed("unshare", errno == EPERM || errno == ENOSPC || errno == EINVAL);
    if (uid != 0) {
      const auto write_file = [](const char* path, const std::string& text) {
        std::ofstream file(path);
        return static_cast<bool>(file << text << std::flush);
      };
      if (!write_file("/proc/self/setgroups", "deny") ||
          !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return failed("user namespace map", true);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return failed("mount --make-rprivate /", errno == EPERM || errno == EACCES);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m,mode=700") != 0)
      return failed("mount tmpfs", errno == EPERM || errno == EACCES || errno == ENODEV);
    const auto path = folder / "desktop-v2.sqlite3";
    MemoryCredentialStore store;
    std::string report;
    {
      auto database = open_database(path);
      if (!database) return "open: " + database.error();
      AuthState state;
      if (!save_stored_tokens(**database, store, state, tokens_with(std::nullopt), true) ||
          !set_setting(**database, "activeProfile", "organization"))
        return "the set was not stored";
      if (!load_cached_auth_tokens(state, **database, store).value_or(std::nullopt))
        return "the set was not loaded";
      if (!(*database)->locked([](sqlite::Connection& connection) {
            return connection.execute(
                "CREATE TRIGGER refuse_delete BEFORE DELETE ON secure_secret "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
          }))
        return "the delete was not refused";
      const auto filler = folder / "filler";
      {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(1 << 16, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
        }
      }
      auto ended = end_auth_session(**database, state);
      if (!ended) return "end: " + ended.error();
      const auto mark = read_ended_tokens_mark(path);
      report = std::string("ended: ") + (ended->ended_cached_set ? "yes" : "no") +
               "; set stays: " + ended->set_stays.value_or("no") +
               "; mark: " + (mark ? "\"" + *mark + "\"" : "none");
      std::filesystem::remove(filler);
      if (!(*database)->locked([](sqlite::Connection& connection) {
            return connection.execute("DROP TRIGGER refuse_delete");
          }))
        return report + "; the trigger stayed";
    }
    // The next start: another connection, a fresh cache.
    auto database = open_database(path);
    if (!database) return report + "; open at the start: " + database.error();
    AuthState started;
    auto deleted = delete_ended_auth_tokens(**database, started);
    auto loaded = load_cached_auth_tokens(started, **database, store);
    return report + "; next start: " + (deleted ? "deleted" : deleted.error()) + ", loaded " +
           (!loaded ? loaded.error() : *loaded ? "the ended set" : "nothing") +
           ", mark " + (read_ended_tokens_mark(path) ? "stays" : "gone");
  });
}

TEST_F(TokenStorageTest, AnEndOnAFullDiskLeavesAnEmptyMark) {
  const auto folder = folder_ / "full-disk";
  std::filesystem::create_directory(folder);
  const auto outcome = end_on_a_full_disk(folder);
  if (outcome.rfind("absent: ", 0) == 0) GTEST_SKIP() << "needs a mount namespace of the test's own: " << outcome;
  EXPECT_EQ(outcome,
            "ended: yes; set stays: database or disk is full; mark: \"\"; next start: deleted, "
            "loaded nothing, mark gone");
}

// While the agent runs, a set that a clear could neither delete nor mark goes at the first try
// that the database lets through; a try it refuses marks nothing either, and the set is still not
// loaded. A set that a sign-in stored since is the new session's, and stays. The next start (a
// fresh cache) finds no set of the ended session.
TEST_F(TokenStorageTest, ASetThatCouldNotBeMarkedGoesWhileTheAgentRuns) {
  const auto path = unmarkable_database_path();
  for (const bool signed_in_again : {false, true}) {
    SCOPED_TRACE(signed_in_again ? "signed_in_again" : "ended");
    std::filesystem::remove(path);
    auto database = open_database(path);
    ASSERT_TRUE(database) << database.error();
    const auto stored = [&] {
      return (*database)->locked([](sqlite::Connection& connection) {
        return has_secret(connection, "auth", "oidc-tokens");
      }).value();
    };
    AuthState state;
    ASSERT_TRUE(save_stored_tokens(**database, store_, state, tokens_with(std::nullopt, "ended"), true));
    ASSERT_TRUE(set_setting(**database, "activeProfile", "organization"));
    refuse_vault_deletes(**database, true);
    auto cleared = end_auth_session(**database, state);
    ASSERT_TRUE(cleared && cleared->set_stays) << "the delete failed";
    ASSERT_FALSE(read_ended_tokens_mark((*database)->path()).has_value()) << "the mark was written";

    const auto refused = delete_remembered_ended_auth_tokens(**database, state);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("refused by the test"), std::string::npos) << refused.error();
    EXPECT_TRUE(stored());
    EXPECT_EQ(load_cached_auth_tokens(state, **database, store_).value(), std::nullopt);

    refuse_vault_deletes(**database, false);
    const auto signed_in = tokens_with(std::nullopt, "new");
    if (signed_in_again) {
      ASSERT_TRUE(save_stored_tokens(**database, store_, state, signed_in, true));
    }
    ASSERT_TRUE(delete_remembered_ended_auth_tokens(**database, state));
    EXPECT_EQ(stored(), signed_in_again);

    AuthState restarted;
    ASSERT_TRUE(delete_ended_auth_tokens(**database, restarted));
    EXPECT_EQ(load_cached_auth_tokens(restarted, **database, store_).value(),
              signed_in_again ? std::optional(signed_in) : std::nullopt);
  }
}

// The mark names the row it ends: one left behind after a sign-in wrote a newer set (a crash
// before the sign-in removed it, a removal that failed) ends nothing at the next start, and goes.
TEST_F(TokenStorageTest, AMarkNeverEndsASetWrittenAfterIt) {
  AuthState state;
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state, tokens_with(std::nullopt, "ended"), true));
  ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
  refuse_vault_deletes(*database_, true);
  auto cleared = end_auth_session(*database_, state);
  ASSERT_TRUE(cleared && cleared->set_stays) << "the delete failed";
  const auto mark = std::filesystem::path(database_->path().string() + ".tokens-to-delete");
  ASSERT_TRUE(std::filesystem::exists(mark));
  const auto copy = folder_ / "mark-copy";
  std::filesystem::copy_file(mark, copy);
  refuse_vault_deletes(*database_, false);

  const auto signed_in = tokens_with(std::nullopt, "new");
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state, signed_in, true));
  std::filesystem::copy_file(copy, mark, std::filesystem::copy_options::overwrite_existing);

  AuthState started;
  ASSERT_TRUE(delete_ended_auth_tokens(*database_, started));
  EXPECT_EQ(load_cached_auth_tokens(started, *database_, store_).value(), signed_in);
  EXPECT_EQ(vault_entry(), serialize_stored_tokens(signed_in));
  EXPECT_FALSE(read_ended_tokens_mark(database_->path()).has_value());
}

// The name of the stored row cannot be read when the end deletes it (its table is away here; a
// failing read alike): the delete fails, so that the set stays marked and goes at the next start,
// never loaded again.
TEST_F(TokenStorageTest, AnUnreadableRowNameAtAnEndKeepsTheMark) {
  AuthState state;
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state, tokens_with(std::nullopt), true));
  ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
  const auto rename_vault = [&](const char* from, const char* to) {
    ASSERT_TRUE(database_->locked([&](sqlite::Connection& connection) {
      return connection.execute(std::string("ALTER TABLE ") + from + " RENAME TO " + to);
    }));
  };
  rename_vault("secure_secret", "secure_secret_away");
  auto cleared = end_auth_session(*database_, state);
  rename_vault("secure_secret_away", "secure_secret");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->set_stays) << "the end answered a delete it did not make";
  EXPECT_TRUE(read_ended_tokens_mark(database_->path()).has_value());

  AuthState started;
  ASSERT_TRUE(delete_ended_auth_tokens(*database_, started));
  EXPECT_EQ(load_cached_auth_tokens(started, *database_, store_).value(), std::nullopt);
  EXPECT_EQ(vault_entry(), std::nullopt);
  EXPECT_FALSE(read_ended_tokens_mark(database_->path()).has_value());
}

// Another process holds the database's write lock, and goes on holding it until each try has
// answered; the agent's own connection would wait as long (its busy time-out set so here). The end
// of the session, the session's refresh run and the agent's end each answer at once all the same:
// the mark holds the end, and the set goes once the database is free.
TEST_F(TokenStorageTest, EndingASessionWaitsForNoOtherProcessHoldingTheDatabase) {
  AuthState state;
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state, tokens_with(std::nullopt), true));
  ASSERT_TRUE(set_setting(*database_, "activeProfile", "organization"));
  ASSERT_TRUE(load_cached_auth_tokens(state, *database_, store_).value());
  auto other = sqlite::Connection::open(database_->path(), sqlite::OpenMode::kReadWriteCreate);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
  // Each try answers while the other process still holds the database; one that waits for it is
  // let go, so that the test ends. The long time-out is set before each try, since a brief hold
  // puts the connection's own back when it is done.
  const auto answered = [&](auto&& attempt) {
    EXPECT_TRUE(database_->locked([](sqlite::Connection& connection) -> Result<void> {
      connection.set_busy_timeout(std::chrono::hours(1));
      return {};
    }));
    auto done = std::async(std::launch::async, std::forward<decltype(attempt)>(attempt));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "a try waited for the other process";
      (void)other->execute("ROLLBACK");
    }
    return done.get();
  };

  auto cleared = answered([&] { return end_auth_session(*database_, state); });
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->ended_cached_set);
  EXPECT_TRUE(cleared->set_stays);
  EXPECT_TRUE(read_ended_tokens_mark(database_->path()).has_value());
  EXPECT_FALSE(answered([&] { return delete_remembered_ended_auth_tokens(*database_, state); }));
  EXPECT_FALSE(answered([&] { return delete_ended_auth_tokens(*database_, state); }));
  EXPECT_EQ(load_cached_auth_tokens(state, *database_, store_).value(), std::nullopt);

  ASSERT_TRUE(other->execute("ROLLBACK"));
  ASSERT_TRUE(delete_remembered_ended_auth_tokens(*database_, state));
  EXPECT_EQ(vault_entry(), std::nullopt);
  EXPECT_FALSE(read_ended_tokens_mark(database_->path()).has_value());
}

// Where neither the delete nor the mark succeeds, an update's restart hands the end over to the
// program it runs, which loads nothing of the set and deletes it once the database lets it.
TEST_F(TokenStorageTest, AnUnmarkedEndedSetStaysEndedAcrossARestart) {
  const auto path = unmarkable_database_path();
  auto database = open_database(path);
  ASSERT_TRUE(database) << database.error();
  AuthState state;
  ASSERT_TRUE(save_stored_tokens(**database, store_, state, tokens_with(std::nullopt), true));
  ASSERT_TRUE(set_setting(**database, "activeProfile", "organization"));
  refuse_vault_deletes(**database, true);
  auto cleared = end_auth_session(**database, state);
  ASSERT_TRUE(cleared && cleared->set_stays) << "the delete failed";
  EXPECT_EQ(unmarked_ended_auth_tokens(state_), std::nullopt) << "nothing ended in another state";

  // The agent's end: refused again, and still unmarked.
  ASSERT_FALSE(delete_ended_auth_tokens(**database, state));
  const auto unmarked = unmarked_ended_auth_tokens(state);
  ASSERT_TRUE(unmarked);
  testing::VariableScope handed_over("NUVARI_ENDED_TOKENS_MARK", std::nullopt);
  hand_over_ended_tokens_mark(*unmarked);

  AuthState restarted;
  EXPECT_FALSE(delete_ended_auth_tokens(**database, restarted));
  EXPECT_EQ(load_cached_auth_tokens(restarted, **database, store_).value(), std::nullopt);
  EXPECT_EQ(std::getenv("NUVARI_ENDED_TOKENS_MARK"), nullptr) << "no child inherits the handover";
  refuse_vault_deletes(**database, false);
  ASSERT_TRUE(delete_remembered_ended_auth_tokens(**database, restarted));
  EXPECT_FALSE((*database)->locked([](sqlite::Connection& connection) {
    return has_secret(connection, "auth", "oidc-tokens");
  }).value());
}

TEST_F(TokenStorageTest, AVaultReadFailureLeavesTheCacheUnloaded) {
  ASSERT_TRUE(save_stored_tokens(*database_, store_, state_, tokens_with(std::nullopt), true));
  AuthState fresh;
  store_.fail_reads("the keyring is locked");
  auto loaded = load_cached_auth_tokens(fresh, *database_, store_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("the keyring is locked"), std::string::npos) << loaded.error();
  store_.fail_reads(std::nullopt);
  EXPECT_EQ(load_cached_auth_tokens(fresh, *database_, store_).value(), tokens_with(std::nullopt));
}

}  // namespace
}  // namespace nuvari
