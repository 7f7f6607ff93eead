/*
 * Runs the agent with --copilot-otlp-headers against different token files and checks the one line
 * of JSON it prints. A usable, unexpired token gives an Authorization header; the other rows give
 * an empty object, still with exit code 0 and nothing on standard error. The last test makes the
 * file with the application's own writer instead of by hand, so that writer and reader are held to
 * one format.
 */
#include <chrono>

#include "agent_process.h"
#include "application/tool_config/copilot_token.h"
#include "support/time.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The table's times are fixed when its rows are built, before the first test runs, so an hour
// either way leaves room for a slow run.
std::string in_hours(int hours) {
  return format_db_timestamp(system_clock::now() + std::chrono::hours(hours));
}

// `line` is the expected output without its newline, which the test adds.
struct HeadersCase {
  const char* name;
  std::optional<std::string> file;  // absent: no token file
  std::string line;
};

// Gives the row's name to PrintToStringParamName, so names must be unique and valid in a test
// name.
void PrintTo(const HeadersCase& row, std::ostream* out) { *out << row.name; }

class CopilotHeadersTest : public ::testing::TestWithParam<HeadersCase> {};

TEST_P(CopilotHeadersTest, PrintsTheAuthorizationHeaderOnlyForAValidToken) {
  testing::Sandbox sandbox;
  // For an absent file the agent's folder is not created here either.
  if (GetParam().file) {
    fs::create_directories(sandbox.agent_folder());
    std::ofstream(sandbox.agent_folder() / "copilot-otlp-token.json", std::ios::binary)
        << *GetParam().file;
  }
  const auto outcome = testing::run_agent(sandbox, {"--copilot-otlp-headers"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, GetParam().line + "\n");
  EXPECT_EQ(outcome.err, "");
}

// Expiry times may carry any offset: 09:00:00.5+09:00 is half a second past midnight UTC. A
// repeated member voids the whole file rather than letting the first or last value win.
INSTANTIATE_TEST_SUITE_P(
    TokenFiles, CopilotHeadersTest,
    ::testing::Values(
        HeadersCase{"Valid", R"({"token":"tok-1","expiresAt":")" + in_hours(1) + R"("})",
                    R"({"Authorization":"Bearer tok-1"})"},
        HeadersCase{"Expired", R"({"token":"tok-1","expiresAt":")" + in_hours(-1) + R"("})", "{}"},
        HeadersCase{"ZOffset", R"({"token":"tok-z","expiresAt":"2999-01-01T00:00:00Z"})",
                    R"({"Authorization":"Bearer tok-z"})"},
        HeadersCase{"OtherOffsetAndExtraMembers",
                    R"({"expiresAt":"2999-01-01T09:00:00.5+09:00","token":"t","scope":["x"]})",
                    R"({"Authorization":"Bearer t"})"},
        HeadersCase{"EscapedToken",
                    R"({"token":"a\"b\\c","expiresAt":"2999-01-01T00:00:00+00:00"})",
                    R"({"Authorization":"Bearer a\"b\\c"})"},
        HeadersCase{"EmptyToken", R"({"token":"","expiresAt":"2999-01-01T00:00:00+00:00"})", "{}"},
        HeadersCase{"Missing", std::nullopt, "{}"},
        HeadersCase{"RepeatedMember",
                    R"({"token":"a","token":"b","expiresAt":"2999-01-01T00:00:00+00:00"})", "{}"},
        HeadersCase{"NotRfc3339", R"({"token":"a","expiresAt":"2999-01-01"})", "{}"},
        HeadersCase{"TokenNotAString", R"({"token":7,"expiresAt":"2999-01-01T00:00:00Z"})", "{}"},
        HeadersCase{"NotJson", "token=a", "{}"},
        HeadersCase{"InvalidUtf8", "{\"token\":\"\xff\",\"expiresAt\":\"2999-01-01T00:00:00Z\"}",
                    "{}"}),
    ::testing::PrintToStringParamName());

// The file device sync writes is the one the headers mode reads.
TEST(CopilotHeaders, PrintsTheTokenTheWriterLeft) {
  testing::Sandbox sandbox;
  const auto path = sandbox.agent_folder() / "copilot-otlp-token.json";
  ASSERT_TRUE(write_copilot_otlp_token_file(path, CopilotOtlpToken{"written-1", system_clock::now() + 1h}));
  auto outcome = testing::run_agent(sandbox, {"--copilot-otlp-headers"});
  EXPECT_EQ(outcome.out, "{\"Authorization\":\"Bearer written-1\"}\n");

  // Writing no token must take back the earlier one, although that would be valid for another
  // hour.
  ASSERT_TRUE(write_copilot_otlp_token_file(path, std::nullopt));
  outcome = testing::run_agent(sandbox, {"--copilot-otlp-headers"});
  EXPECT_EQ(outcome.out, "{}\n");
}

}  // namespace
}  // namespace nuvari
