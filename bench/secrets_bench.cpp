#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "application/device_key/device_key.h"
#include "application/device_key/dpop_proof.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "platform/linux/file_credential_store.h"
#include "platform/linux/secret_service_credential_store.h"
#include "platform/testing/temp_folder.h"
#include "support/long_wait.h"

namespace nuvari {
namespace {

enum Backend : int { kFileStore = 0, kSecretService = 1 };

// The store a benchmark runs against. The Secret Service is only used inside the private keyring
// of tests/tools/with-private-keyring.sh, never the keyring of whoever runs the benchmark.
std::unique_ptr<CredentialStore> make_store(benchmark::State& state,
                                            const std::filesystem::path& folder) {
  if (state.range(0) == kFileStore) {
    state.SetLabel("file store");
    return std::make_unique<FileCredentialStore>(folder);
  }
  const char* private_keyring = std::getenv("NUVARI_TEST_PRIVATE_KEYRING");
  if (private_keyring == nullptr || std::string(private_keyring) != "1") {
    state.SkipWithError("run through tests/tools/with-private-keyring.sh for the Secret Service");
    return nullptr;
  }
  state.SetLabel("Secret Service");
  return std::make_unique<SecretServiceCredentialStore>(folder, application_end());
}

// One store_secret and one read_secret of a token-set-sized secret: each reads the master key
// from the credential store again, as the vault never caches it.
void BM_VaultRoundTrip(benchmark::State& state) {
  testing::TempFolder folder;
  auto store = make_store(state, folder.path() / "agent");
  if (!store) return;
  auto database = open_database(folder.path() / "desktop-v2.sqlite3");
  if (!database) {
    state.SkipWithError(database.error().c_str());
    return;
  }
  const std::string secret(1200, 't');
  for (auto _ : state) {
    auto read = (*database)->locked([&](sqlite::Connection& connection)
                                        -> Result<std::optional<std::string>> {
      auto stored = store_secret(connection, *store, "auth", "oidc-tokens", secret);
      if (!stored) return fail(stored.error());
      return read_secret(connection, *store, "auth", "oidc-tokens");
    });
    if (!read || !*read) {
      state.SkipWithError(read ? "no secret read back" : read.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_VaultRoundTrip)->Arg(kFileStore)->Arg(kSecretService)->Unit(benchmark::kMicrosecond);

// One DPoP proof as device sync makes it: the device key loaded from the credential store (it is
// never cached), then the proof built and signed.
void BM_DpopProof(benchmark::State& state) {
  testing::TempFolder folder;
  auto store = make_store(state, folder.path() / "agent");
  if (!store) return;
  if (auto created = load_or_create_device_key(*store); !created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto key = load_or_create_device_key(*store);
    if (!key) {
      state.SkipWithError(key.error().c_str());
      break;
    }
    auto proof = build_dpop_proof(*key, "POST", "https://acme.orgs.nuvari.example/api/desktop/v1/devices",
                                  "access-token");
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_DpopProof)->Arg(kFileStore)->Arg(kSecretService)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nuvari
