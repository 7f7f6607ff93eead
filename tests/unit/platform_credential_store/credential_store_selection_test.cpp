/*
 * Opens the credential store once for each value of an environment variable and checks which
 * backend was chosen or that the choice was refused.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/credential_store_selection.h"

namespace nuvari {
namespace {

TEST(CredentialStoreSelectionTest, ChoosesTheBackendNamedByTheEnvironmentOnly) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> backend;  // none: the selection is refused
  };
  const Case cases[] = {
      {std::nullopt, "Secret Service"},
      {"", "Secret Service"},
      {"file", "File store"},
      {"FILE", std::nullopt},
      {"keyring", std::nullopt},
  };
  for (const auto& test : cases) {
    // Unset and empty are separate inputs with the same outcome, and the variable outlives a loop
    // turn, so each case has to set or clear it first.
    if (test.variable) {
      ::setenv("NUVARI_CREDENTIAL_STORE", test.variable->c_str(), 1);
    } else {
      ::unsetenv("NUVARI_CREDENTIAL_STORE");
    }
    // The folder does not exist, yet opening must succeed for the accepted values.
    auto store = open_credential_store("/nonexistent/agent");
    const auto label = test.variable.value_or("(unset)");
    if (!test.backend) {
      ASSERT_FALSE(store) << label;
      EXPECT_EQ(store.error(), "NUVARI_CREDENTIAL_STORE must be \"file\" or unset");
      continue;
    }
    ASSERT_TRUE(store) << label << ": " << store.error();
    EXPECT_EQ((*store)->backend_name(), *test.backend) << label;
  }
  ::unsetenv("NUVARI_CREDENTIAL_STORE");
}

}  // namespace
}  // namespace nuvari
