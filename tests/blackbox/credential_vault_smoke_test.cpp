/*
 * Runs the agent with --credential-vault-smoke as a separate process and judges it from outside,
 * by exit code, exact output and the files left in the credentials folder. The fixture's sandbox
 * carries the setting that selects the file store, and its helpers read the same folder the agent
 * writes. The cases are an empty folder used twice, a key of the wrong length already in place,
 * and eight processes sharing one folder.
 */
#include <sodium.h>

#include <string>
#include <vector>

#include "agent_process.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so key order and spacing count. The newline is a separate ordinary
// literal because a raw string would keep \n as two characters.
constexpr const char* kFileStoreReport =
    R"({"backend":"File store + encrypted SQLite","delete":true,"read":true,)"
    R"("service":"com.nuvari.desktop.v2","write":true})"
    "\n";

class CredentialVaultSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_.add_environment("NUVARI_CREDENTIAL_STORE=file"); }

  fs::path credentials() const { return sandbox_.agent_folder() / "credentials"; }
  fs::path master_key_file() const {
    return credentials() / "master-key-v1.com.nuvari.desktop.v2";
  }
  // A folder that does not exist yet gives an empty list, where directory_iterator would throw.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (!fs::exists(credentials())) return names;
    for (const auto& entry : fs::directory_iterator(credentials())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The stored text is canonical base64 of 32 bytes (libsodium refuses anything else).
  static bool is_key_text(const std::string& text) {
    // One byte more than a key: 44 characters without padding decode to 33 bytes, which fit here
    // and are then refused by the length check.
    unsigned char key[33];
    std::size_t length = 0;
    return text.size() == 44 &&
           sodium_base642bin(key, sizeof key, text.data(), text.size(), nullptr, &length, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           length == 32;
  }

  testing::Sandbox sandbox_;
};

TEST_F(CredentialVaultSmokeTest, LeavesOnlyTheMasterKeyAndReusesIt) {
  const auto first = testing::run_agent(sandbox_, {"--credential-vault-smoke"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, kFileStoreReport);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(entries(), std::vector<std::string>{"master-key-v1.com.nuvari.desktop.v2"});
  const auto key = testing::read_whole_file(master_key_file());
  EXPECT_TRUE(is_key_text(key)) << key;
  EXPECT_FALSE(fs::exists(sandbox_.agent_folder() / "desktop-v2.sqlite3"))
      << "the self-test works in memory, never on the agent's database";

  const auto second = testing::run_agent(sandbox_, {"--credential-vault-smoke"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, kFileStoreReport);
  EXPECT_EQ(testing::read_whole_file(master_key_file()), key) << "the existing key is used, not replaced";
}

TEST_F(CredentialVaultSmokeTest, ADamagedKeyFailsBeforeAnythingIsWritten) {
  fs::create_directories(credentials());
  const std::string sixteen_bytes = "AAECAwQFBgcICQoLDA0ODw==";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // agent starts. Its 24 characters end in two padding signs: 6 * 3 - 2 = 16 bytes, half a key.
  std::ofstream(master_key_file()) << sixteen_bytes;
  fs::permissions(master_key_file(), fs::perms::owner_read | fs::perms::owner_write);
  const auto outcome = testing::run_agent(sandbox_, {"--credential-vault-smoke"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Desktop v2 credential vault smoke failed: master keyの長さが不正です\n");
  EXPECT_EQ(testing::read_whole_file(master_key_file()), sixteen_bytes);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(CredentialVaultSmokeTest, ProcessesStartedTogetherAgreeOnOneKey) {
  constexpr int kProcesses = 8;
  std::vector<testing::RunningAgent> agents;
  // All eight are started before the first wait, so their runs can overlap on the same empty
  // folder.
  for (int i = 0; i < kProcesses; ++i) {
    agents.push_back(testing::start_agent(sandbox_, {"--credential-vault-smoke"}, std::nullopt,
                                          "agent" + std::to_string(i)));
  }
  for (const auto& agent : agents) {
    const auto outcome = testing::wait_agent(agent);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, kFileStoreReport);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"master-key-v1.com.nuvari.desktop.v2"});
  EXPECT_TRUE(is_key_text(testing::read_whole_file(master_key_file())));
}

}  // namespace
}  // namespace nuvari
