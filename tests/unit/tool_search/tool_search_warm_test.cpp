/*
 * Exercises the refresh of tool embeddings end to end: a temporary database supplies the tools, a
 * fake HTTPS server plays the embedding API, and a fake app joins the two. The fixture's warm()
 * runs the refresh and then records its outcome, so a test can check the returned result, the
 * requests sent, the cached rows and the stored error. The last test needs none of this and calls
 * the vector validation directly.
 */
#include "application/tool_search/tool_search_warm.h"

#include <gtest/gtest.h>

#include "fakes/fake_cloud_app.h"
#include "fakes/https_fake_server.h"
#include "fakes/mcp_runtime_fixture.h"
#include "infrastructure/sqlite/runtime_config.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/memory_credential_store.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {
namespace {

// The path part must match the one the tests register with reply().
constexpr char kUrl[] = "https://api.nuvari.test/v1/tool-search/embeddings";

class ToolSearchWarmTest : public HttpsPeerTest {
 protected:
  void SetUp() override {
    create_fixture_database(path());
    // Adds a third tool to connection 10, the one warm() refreshes. The first test expects texts
    // for three tools, each built as name, space, description, such as "json gives json".
    execute_sql(path(), "INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at) "
                        "VALUES(102,10,'json','gives json','t','t')");
    auto opened = open_database(path());
    ASSERT_TRUE(opened) << opened.error();
    database_ = std::move(*opened);
    server_ = &start_server();
    app_ = std::make_unique<FakeCloudApp>(*database_, [this] { return client_for(*server_); });
  }

  std::filesystem::path path() const { return folder_.path() / "desktop-v2.sqlite3"; }

  // Recording is a separate step from refreshing: without the second call, last_error() would
  // still show the state from before the run.
  Result<void> warm() {
    auto outcome = refresh_tool_embeddings(*app_, 10, kUrl);
    record_tool_search_warm_outcome(*database_, outcome);
    return outcome;
  }

  std::int64_t cached() { return query_number(path(), "SELECT count(*) FROM mcp_tool_embedding_cache"); }
  std::optional<std::string> last_error() { return get_setting(*database_, kToolSearchLastWarmError).value(); }

  // Members are destroyed in reverse order, so app_ goes before the database it was built on, and
  // the database goes before the folder holding its file.
  TempFolder folder_;
  std::unique_ptr<DesktopDatabase> database_;
  FakeHttpsServer* server_ = nullptr;
  std::unique_ptr<FakeCloudApp> app_;
};

TEST_F(ToolSearchWarmTest, OneRequestForAllUncachedToolsCachesTheirVectorsForTheRuntime) {
  // Seeding an old error lets the later check prove that success clears it, not merely that none
  // was written.
  ASSERT_TRUE(set_setting(*database_, kToolSearchLastWarmError, "old"));
  server_->reply("POST", "/v1/tool-search/embeddings",
                 {200, R"({"model":"text-embedding-3-small","embeddings":[[1,0],[0.5,-0.25],[0,2]],"usage":{}})"});
  ASSERT_TRUE(warm());
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].body, R"({"model":"text-embedding-3-small","texts":["echo echoes","add adds","json gives json"]})");
  EXPECT_EQ(server_->requests()[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(cached(), 3);
  EXPECT_FALSE(last_error());
  // The next configuration of the runtime carries the vectors.
  MemoryCredentialStore store;
  auto runtime = build_runtime_config(*database_, store, std::nullopt, LogState{folder_.path()});
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ((*runtime)["toolEmbeddings"].size(), 3u) << runtime->dump();

  // Everything cached: no request, and still a success.
  ASSERT_TRUE(set_setting(*database_, kToolSearchLastWarmError, "old"));
  // The request count is cumulative, so staying at 1 shows that this run sent nothing.
  ASSERT_TRUE(warm());
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_FALSE(last_error());
}

TEST_F(ToolSearchWarmTest, ABadReplyIsStoredAsTheLastErrorAndCachesNothing) {
  struct Case {
    int status;
    const char* body;
    const char* message;
  };
  const std::string long_error(201, 'e');
  // Three tools are uncached, so two vectors fail the count check. Where a single vector is bad it
  // sits between valid ones, which shows that one fault rejects the whole batch. 1e39 is a valid
  // double but exceeds the float maximum of about 3.4e38.
  const std::vector<Case> cases = {
      {200, R"({"embeddings":[[1],[1],[1]]})", "embedding APIのmodelが不正です"},
      {200, R"({"model":7,"embeddings":[[1],[1],[1]]})", "embedding APIのmodelが不正です"},
      {200, R"({"model":"other","embeddings":[[1],[1],[1]]})", "embedding APIのmodelが要求と一致しません"},
      {200, R"({"model":"text-embedding-3-small","embeddings":{}})", "embedding APIのembeddingsが不正です"},
      {200, R"({"model":"text-embedding-3-small","embeddings":[[1],[1]]})", "embedding APIの件数が要求と一致しません"},
      {200, R"({"model":"text-embedding-3-small","embeddings":[[1],7,[1]]})", "embedding vectorが配列ではありません"},
      {200, R"({"model":"text-embedding-3-small","embeddings":[[1],["1"],[1]]})", "embedding vectorに無効な値があります"},
      {200, R"({"model":"text-embedding-3-small","embeddings":[[1],[1e39],[1]]})", "embedding vectorに無効な値があります"},
      {200, R"({"model":"text-embedding-3-small","embeddings":[[1],[0,0,0],[1]]})", "embedding vectorが空またはゼロです"},
      {200, R"({"model":"text-embedding-3-small","embeddings":[[1],[],[1]]})", "embedding vectorが空またはゼロです"},
      {200, "[]", "embedding APIのmodelが不正です"},
      {503, R"({"error":"混雑しています"})", "混雑しています"},
      {500, (R"({"error":")" + long_error + R"("})").c_str(), "Nuvari Cloud APIへのリクエストに失敗しました（500）"},
      {400, R"({"error":"<b>no</b>"})", "Nuvari Cloud APIへのリクエストに失敗しました（400）"},
  };
  // The cases share one database. Each must leave the cache empty, or the next would request fewer
  // than three texts.
  for (const auto& c : cases) {
    server_->reply("POST", "/v1/tool-search/embeddings", {c.status, c.body});
    auto outcome = warm();
    ASSERT_FALSE(outcome) << c.body;
    EXPECT_EQ(outcome.error(), c.message) << c.body;
    EXPECT_EQ(last_error(), c.message) << c.body;
    EXPECT_EQ(cached(), 0) << c.body;
  }
}

TEST_F(ToolSearchWarmTest, A401EndsTheSessionWithOneNoticeAndNoSignInMakesNoRequest) {
  server_->reply("POST", "/v1/tool-search/embeddings", {401, R"({"error":"expired"})"});
  for (int i = 0; i < 2; ++i) {
    auto outcome = warm();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), kAuthRequiredMessage);
  }
  // Two 401 replies yield one event, so the second failure is not announced again.
  EXPECT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(last_error(), std::string(kAuthRequiredMessage));

  app_->token = fail(std::string(kAuthRequiredMessage));
  // Taken after the token starts failing, so the comparison covers only the next run.
  const auto requests = server_->requests().size();
  EXPECT_EQ(warm().error(), kAuthRequiredMessage);
  EXPECT_EQ(server_->requests().size(), requests);
}

TEST(EmbeddingVectorTest, IntegersAreValidAndTheToolsIdAndHashAreKept) {
  const ToolEmbeddingInput tool{7, "text", "hash"};
  auto record = validate_embedding_vector(FreeJson::parse("[1, 0, -2.5]"), tool);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tool_id, 7);
  EXPECT_EQ(record->content_hash, "hash");
  // These values are exact in binary floating point, so plain equality works.
  EXPECT_EQ(record->vector, (std::vector<float>{1.0f, 0.0f, -2.5f}));
  // Null and true must be rejected, not converted to 0 and 1.
  EXPECT_FALSE(validate_embedding_vector(FreeJson::parse("[1, null]"), tool));
  EXPECT_FALSE(validate_embedding_vector(FreeJson::parse("[true]"), tool));
}

}  // namespace
}  // namespace nuvari::testing
