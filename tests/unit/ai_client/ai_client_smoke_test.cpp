/*
 * Performs the AI client smoke run on a temporary home and application data folder, then checks
 * what it left there: the JSON report, the exact text of four config files and the single backup
 * beside each client's file. Two more tests make the run fail, once through a folder without write
 * permission and once through a plain file where a folder is needed, and compare the returned
 * error. The files are found through client_config_location, so these tests pin contents, not
 * paths.
 */
#include "application/ai_client/ai_client_smoke.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "application/ai_client/client_config.h"
#include "application/tool_config/config_file_writer.h"
#include "platform/testing/file_text.h"
#include "platform/testing/other_account.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;

// Runs `body` where file permissions bind it: here, or when the test runs as root (as CI does) as
// another account, to which `folder` is given first. Returns what `body` returned.
std::string as_unprivileged_user(const fs::path& folder, const std::function<std::string()>& body) {
  // Root passes over permission bits, so a folder without write permission would not stop the run.
  if (!testing::can_act_as_other_account()) return body();
  // Only the folder itself changes hands; what `body` creates in it then belongs to the other
  // account. A failed chown comes back as text, which the caller's comparison shows.
  if (::chown(folder.c_str(), testing::kOtherAccount, testing::kOtherAccount) != 0) {
    return "cannot give " + folder.string() + " to the other account";
  }
  return testing::OtherAccountProcess(body).answer();
}

class AiClientSmokeTest : public ::testing::Test {
 protected:
  fs::path home() const { return root_.path() / "home"; }
  fs::path app_data() const { return root_.path() / "app-data"; }
  // The result is dereferenced unchecked, so `id` must be a supported client id.
  fs::path file_of(std::string_view id) const { return client_config_location(id, home(), app_data())->path; }

  testing::TempFolder root_;
};

TEST_F(AiClientSmokeTest, UpdatesEveryClientAndLeavesOneBackupEach) {
  const auto report = run_ai_client_smoke(home(), app_data());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(write_json(*report),
            R"({"isolated":true,"verifiedClients":["claude-desktop","claude-code","cursor","windsurf","cline",)"
            R"("vscode","zed","codex-cli"],"verifiedCount":8})");

  // The first line has no indent and the last has two spaces, because the text follows a key one
  // level deep in a two-space dump.
  const std::string entries =
      "{\n    \"add\": {\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:33420/mcp\"\n    },\n"
      "    \"replace\": {\n      \"args\": [\n        \"--mcp-proxy\"\n      ],\n      \"command\": \"nuvari\"\n    }\n  }";
  EXPECT_EQ(read_whole_file(file_of("cursor")), "{\n  \"mcpServers\": " + entries + ",\n  \"preserved\": true\n}\n");
  EXPECT_EQ(read_whole_file(file_of("vscode")), "{\n  \"preserved\": true,\n  \"servers\": " + entries + "\n}\n");
  // Zed's value is spliced into the existing text as a dump of its own, so its lines are indented
  // from column zero.
  EXPECT_EQ(read_whole_file(file_of("zed")),
            "{\n  // Nuvari smoke preserves this comment\n  \"preserved\": true,\n  \"context_servers\": " +
                FreeJson::parse(entries).dump(2) + ",\n}\n");
  const std::string codex = read_whole_file(file_of("codex-cli"));
  // The replaced table keeps its place and `add` follows it, although `add` sorts first.
  EXPECT_EQ(codex,
            "preserved = true\n\n[mcp_servers.replace]\nargs = [\"--mcp-proxy\"]\ncommand = \"nuvari\"\n\n"
            "[mcp_servers.add]\ntype = \"http\"\nurl = \"http://127.0.0.1:33420/mcp\"\n");

  for (const char* id : {"claude-desktop", "claude-code", "cursor", "windsurf", "cline", "vscode", "zed", "codex-cli"}) {
    const fs::path file = file_of(id);
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(file.filename().string() + ".bak.")) {
        ++backups;
        // The old value shows that the copy was taken before the update.
        EXPECT_NE(read_whole_file(entry.path()).find("\"old\""), std::string::npos);
      }
    }
    EXPECT_EQ(backups, 1) << id;
  }
}

TEST_F(AiClientSmokeTest, AFixtureThatCannotBeWrittenEndsTheRun) {
  const std::string error = as_unprivileged_user(root_.path(), [&]() -> std::string {
    fs::create_directories(app_data() / "Claude");
    // Read and execute let the folder be listed and entered, but no file can be created in it.
    fs::permissions(app_data() / "Claude", fs::perms::owner_read | fs::perms::owner_exec);
    const auto report = run_ai_client_smoke(home(), app_data());
    // Write permission has to be back before the temporary folder is removed.
    fs::permissions(app_data() / "Claude", fs::perms::owner_all);
    return report ? "the run went through" : report.error();
  });
  EXPECT_EQ(error, kConfigWritePermissionDenied);
}

TEST_F(AiClientSmokeTest, AFolderInTheWayEndsTheRunWithTheSystemsText) {
  // Making a folder below a plain file fails with ENOTDIR.
  std::ofstream(app_data().string()) << "not a folder";
  const auto report = run_ai_client_smoke(home(), app_data());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), config_write_error_text(ENOTDIR));
}

}  // namespace
}  // namespace nuvari
