/*
 * Runs the agent executable with command line flags, each time in a new sandbox, and compares its
 * exit code, standard output and standard error with exact expectations. The table covers which
 * flag wins when several are given and which arguments do not count as flags. The tests after it
 * look at the migration smoke alone: what it leaves on disk, and how it ends when its output or
 * its temporary folder is unusable.
 */
#include <regex>

#include "agent_process.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmokeReport =
    R"({"backupCreated":true,"backupIntegrity":"ok","backupVersion":1,"currentIntegrity":"ok","currentVersion":11,"preserved":true})"
    "\n";

struct FlagCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_code;
  std::string out;
  std::string err_prefix;  // the whole standard error begins with this ("" means it is empty)
};

// GoogleTest finds this by its name and signature. PrintToStringParamName makes the test's name
// from the output, so each row's name must be unique and hold only characters allowed in a test
// name.
void PrintTo(const FlagCase& row, std::ostream* out) { *out << row.name; }

class FlagPrecedenceTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagPrecedenceTest, TheFirstFlagInTheFixedOrderDecides) {
  const auto& param = GetParam();
  testing::Sandbox sandbox;
  const auto outcome = testing::run_agent(sandbox, param.arguments);
  EXPECT_EQ(outcome.exit_code, param.exit_code);
  EXPECT_EQ(outcome.out, param.out);
  if (param.err_prefix.empty()) {
    EXPECT_EQ(outcome.err, "");
  } else {
    // rfind with position 0 matches at the start only, so this asks whether the text begins with
    // the prefix. The rest of a failure line is left open, but it must be a single line.
    EXPECT_EQ(outcome.err.rfind(param.err_prefix, 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
}

const std::string kAiClientSmokeReport =
    R"({"isolated":true,"verifiedClients":["claude-desktop","claude-code","cursor","windsurf","cline",)"
    R"("vscode","zed","codex-cli"],"verifiedCount":8})"
    "\n";
const std::string kE2eLine = "Desktop v2 E2E fixture requires the e2e-webdriver feature\n";

// Together the rows pin an order: the headers flag beats the fixture, which beats both the vault
// smoke and the migration smoke; the AI client smoke beats the migration smoke, which beats the
// proxy. Position does not matter: in SmokeBeatsProxy the proxy flag stands first and loses. The
// rows for near misses add the migration smoke, whose report shows that the other argument was
// passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagPrecedenceTest,
    ::testing::Values(
        FlagCase{
            "SmokeBeatsProxy", {"--mcp-proxy", "--database-migration-smoke"}, 0, kSmokeReport, ""},
        FlagCase{"FixtureBeatsVaultSmoke",
                 {"--credential-vault-smoke", "--e2e-fixture"},
                 2,
                 "",
                 kE2eLine},
        FlagCase{"HeadersBeatFixtureWhereverTheyStand",
                 {"--e2e-fixture", "x", "--copilot-otlp-headers"},
                 0,
                 "{}\n",
                 ""},
        FlagCase{
            "FixtureBeatsSmoke", {"--database-migration-smoke", "--e2e-fixture"}, 2, "", kE2eLine},
        FlagCase{"OtherLetterCaseIsNoFlag",
                 {"--E2E-Fixture", "--database-migration-smoke"},
                 0,
                 kSmokeReport,
                 ""},
        FlagCase{"AnAppendedValueIsNoFlag",
                 {"--e2e-fixture=1", "--database-migration-smoke"},
                 0,
                 kSmokeReport,
                 ""},
        FlagCase{"ALongerArgumentIsNoFlag",
                 {"--copilot-otlp-headers-now", "--database-migration-smoke"},
                 0,
                 kSmokeReport,
                 ""},
        FlagCase{"AnArgumentThatIsNotUtf8IsHarmless",
                 {"\xff\xfe", "--database-migration-smoke"},
                 0,
                 kSmokeReport,
                 ""},
        FlagCase{"VaultSmokeFailureLine",
                 {"--credential-vault-smoke", "--mcp-proxy"},
                 1,
                 "",
                 "Desktop v2 credential vault smoke failed: "},
        FlagCase{"AiClientSmokeBeatsMigrationSmokeAndProxy",
                 {"--database-migration-smoke", "--mcp-proxy", "--ai-client-config-smoke"},
                 0,
                 kAiClientSmokeReport,
                 ""},
        FlagCase{"ProxyFailureLine",
                 {"--mcp-proxy", "--server"},
                 1,
                 "",
                 "Desktop v2 MCP launcher failed: "}),
    ::testing::PrintToStringParamName());

TEST(MigrationSmokeProcessTest, PrintsOneLineAndLeavesNoTemporaryFolder) {
  testing::Sandbox sandbox;
  const auto outcome = testing::run_agent(sandbox, {"--database-migration-smoke"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, kSmokeReport);
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(fs::is_empty(sandbox.tmp()));
  EXPECT_FALSE(fs::exists(sandbox.agent_folder()))
      << "the self-test must not touch the agent's database";
}

TEST(MigrationSmokeProcessTest, AClosedStandardOutputDoesNotKillTheProcess) {
  testing::Sandbox sandbox;
  int pipe_fds[2];
  // With the read end closed before the agent starts, its write to the pipe fails with EPIPE and
  // raises SIGPIPE, which by default would end the process.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  const auto outcome = testing::run_agent(sandbox, {"--database-migration-smoke"}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  // A death by SIGPIPE would show here as a signal.
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(MigrationSmokeProcessTest, AnUnusableTemporaryFolderIsReportedOnStandardError) {
  testing::Sandbox sandbox;
  // The folder has to go first, since a file cannot be opened for writing at the path of a folder.
  // With a regular file there, creating anything below it fails with the "Not a directory"
  // expected at the end.
  fs::remove(sandbox.tmp());
  std::ofstream(sandbox.tmp()) << "a file where the temporary folder should be";
  const auto outcome = testing::run_agent(sandbox, {"--database-migration-smoke"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Desktop v2 database migration smoke failed: Not a directory\n");
}

}  // namespace
}  // namespace nuvari
