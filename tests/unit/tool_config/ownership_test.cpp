#include <gtest/gtest.h>

#include "../sqlite/sandbox.h"
#include "application/tool_config/ownership.h"
#include "application/tool_config/ownership_store.h"

namespace nuvari {
namespace {

// A flat settings document: keys to values, two endpoint keys, and a clean-up that drops "legacy"
// and an undesired "logs_endpoint".
class MapDocument final : public ToolConfigAccessor {
 public:
  std::map<std::string, FreeJson> values;
  bool failing_render = false;

  std::optional<FreeJson> get(std::string_view key) const override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  Result<void> set(std::string_view key, const FreeJson& value) override {
    if (key == "unwritable") return fail("cannot write");
    values[std::string(key)] = value;
    return {};
  }
  bool remove(std::string_view key) override { return values.erase(std::string(key)) > 0; }
  std::vector<std::pair<std::string, FreeJson>> endpoint_entries() const override {
    std::vector<std::pair<std::string, FreeJson>> entries;
    for (const char* key : {"endpoint", "logs_endpoint"}) {
      if (auto value = get(key)) entries.emplace_back(key, *value);
    }
    return entries;
  }
  void drop_conflicting_endpoints(const DesiredSettings& desired) override {
    values.erase("legacy");
    if (desired.count("logs_endpoint") == 0) values.erase("logs_endpoint");
    if (failing_render) values["broken"] = true;
  }
  Result<std::string> render() const override {
    if (failing_render && values.count("broken") > 0) return fail("cannot render");
    return FreeJson(values).dump();
  }
};

constexpr ToolId kTool = ToolId::kCodex;
const FreeJson kOurs = "https://collector.example/v1";

OwnershipMap marks(std::initializer_list<std::pair<const char*, FreeJson>> written) {
  OwnershipMap ownership;
  for (const auto& [key, value] : written) ownership[key] = config_value_fingerprint(kTool, key, value);
  return ownership;
}

TEST(Fingerprints, GoldenVectors) {
  struct Case {
    ToolId tool;
    const char* key;
    FreeJson value;
    std::string canonical;
    const char* fingerprint;
  };
  const std::vector<Case> cases = {
      {ToolId::kCodex, "otel.exporter.otlp-http.endpoint", "https://c.example/v1/logs",
       R"("https://c.example/v1/logs")", "6f8b5d7ca5db37e25670a0de2bd8ed908ad06cbe49af47177d5ca49728cf66eb"},
      {ToolId::kClaudeCode, "OTEL_METRICS_EXPORTER", 1, "1",
       "7ccfc884e4b2ac576c7d320c9bf3b628ef98f594970920729ed88196b1f9d2d6"},
      {ToolId::kClaudeCode, "OTEL_METRICS_EXPORTER", 1.0, "1.0",
       "9b2e65177d06e70e9164a409ee81eed51a1edde467b45c2fe929d5ebae0bdac8"},
      {ToolId::kGeminiCli, "telemetry.target", "ローカル", "\"ローカル\"",
       "a8d8275bc1e5a084a5baf19053d4851705631ff03e2a41bccd99e477072940d0"},
      {ToolId::kCodex, "otel", FreeJson::parse(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})",
       "bc3f61fca705459a65f65d32be9f1450c6bc3a71b6464acb84bd8069e8e5043d"},
      {ToolId::kCodex, "k", "q\"b\\n\n\x01/", R"("q\"b\\n\n\u0001/")",
       "66cc024bd73b298f034f596a8a0582824aacefaaf6bc3960684ec8083a51a361"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_value_text(c.value), c.canonical) << c.key;
    EXPECT_EQ(config_value_fingerprint(c.tool, c.key, c.value), c.fingerprint) << c.key;
  }
  EXPECT_EQ(canonical_value_text(FreeJson::parse(R"({"é":1,"z":2,"Z":3})")), R"({"Z":3,"z":2,"é":1})");
}

TEST(Fingerprints, ValueComparisonAndEndpointHelpers) {
  EXPECT_TRUE(json_values_equal(FreeJson::parse(R"({"a":[1,"x"]})"), FreeJson::parse(R"({"a":[1,"x"]})")));
  EXPECT_FALSE(json_values_equal(FreeJson(1), FreeJson(1.0)));
  EXPECT_TRUE(json_values_equal(FreeJson(std::uint64_t{5}), FreeJson(std::int64_t{5})));
  EXPECT_FALSE(json_values_equal(FreeJson(std::int64_t{-1}), FreeJson(std::uint64_t{18446744073709551615u})));
  EXPECT_FALSE(json_values_equal(FreeJson::parse("[1,2]"), FreeJson::parse("[2,1]")));
  EXPECT_EQ(endpoint_value_text("http://x"), "http://x");
  EXPECT_EQ(endpoint_value_text(FreeJson::parse(R"({"u":"x"})")), R"({"u":"x"})");
  for (const auto& [text, legacy] : std::vector<std::pair<std::string, bool>>{
           {"http://127.0.0.1:33419/v1/logs", true}, {"https://localhost:33419", true},
           {"http://LOCALHOST:33419/?q", true}, {"http://127.0.0.1:33420", false},
           {"http://127.0.0.2:33419", false}, {"not a url", false}, {"http://[::1]:33419", false}}) {
    EXPECT_EQ(is_legacy_local_endpoint(text), legacy) << text;
  }
}

TEST(Reconcile, AFirstPassWritesAndClaimsEverythingAndASecondChangesNothing) {
  MapDocument document;
  document.values = {{"endpoint", kOurs}, {"user", "kept"}};  // already the desired value: claimed
  const DesiredSettings desired = {{"endpoint", kOurs}, {"protocol", "http/protobuf"}};
  auto first = reconcile_tool_config(document, kTool, desired, {}, std::nullopt, false, OnUserEdit::kReport);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->state, ToolReportState::kConfigured);
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->ownership, marks({{"endpoint", kOurs}, {"protocol", "http/protobuf"}}));
  EXPECT_EQ(document.values.at("user"), "kept");

  auto second = reconcile_tool_config(document, kTool, desired, first->ownership, std::nullopt, false,
                                      OnUserEdit::kReport);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, ToolReportState::kConfigured);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->detail, std::nullopt);
}

TEST(Reconcile, UserEditsAreReportedOrWrittenBackAsThePolicySays) {
  const DesiredSettings desired = {{"endpoint", kOurs}, {"protocol", "grpc"}, {"sample", 1}};
  const auto ownership = marks({{"endpoint", kOurs}, {"protocol", "grpc"}, {"sample", 1}});
  const auto edited_document = [] {
    MapDocument document;
    document.values = {{"endpoint", "https://mine.example"}, {"sample", 1.0}};  // protocol deleted
    return document;
  };

  auto reported_document = edited_document();
  auto reported = reconcile_tool_config(reported_document, kTool, desired, ownership, "https://old.example",
                                        true, OnUserEdit::kReport);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->state, ToolReportState::kUserEdited);
  EXPECT_EQ(reported->detail, "書き換えられた設定を書き戻していません（endpoint, protocol, sample）");
  EXPECT_EQ(reported->report_foreign_endpoint, "https://mine.example");
  EXPECT_EQ(reported->record_foreign_endpoint, std::nullopt);
  EXPECT_EQ(reported->ownership, ownership);  // the edited keys keep their old marks
  EXPECT_FALSE(reported->changed);
  EXPECT_EQ(reported_document.values.count("protocol"), 0u);

  auto reverted_document = edited_document();
  auto reverted = reconcile_tool_config(reverted_document, kTool, desired, ownership, "https://old.example",
                                        false, OnUserEdit::kRevert);
  ASSERT_TRUE(reverted);
  EXPECT_EQ(reverted->state, ToolReportState::kReverted);
  EXPECT_EQ(reverted->detail, "書き換えられた設定を書き戻しました（endpoint, protocol, sample）");
  EXPECT_EQ(reverted->report_foreign_endpoint, "https://old.example");
  EXPECT_EQ(reverted->record_foreign_endpoint, std::nullopt);
  EXPECT_TRUE(reverted->changed);
  EXPECT_EQ(reverted_document.values.at("protocol"), "grpc");
  EXPECT_TRUE(reverted_document.values.at("sample").is_number_integer());
}

TEST(Reconcile, AnEditOfAKeyNoLongerWantedIsNotAnEditAndTheKeyIsForgotten) {
  MapDocument document;
  document.values = {{"old", "changed by the user"}, {"stale", "ours"}};
  const auto ownership = marks({{"old", "ours"}, {"stale", "ours"}});
  auto outcome = reconcile_tool_config(document, kTool, {{"endpoint", kOurs}}, ownership, std::nullopt, false,
                                       OnUserEdit::kReport);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state, ToolReportState::kConfigured);
  EXPECT_EQ(document.values.at("old"), "changed by the user");
  EXPECT_EQ(document.values.count("stale"), 0u);
  EXPECT_EQ(outcome->ownership, marks({{"endpoint", kOurs}}));
}

TEST(Reconcile, ForeignEndpointsAreLeftOrOverwrittenAndThenRemembered) {
  const DesiredSettings desired = {{"endpoint", kOurs}};
  MapDocument untouched;
  untouched.values = {{"logs_endpoint", "https://theirs.example"}, {"legacy", 1}};
  const auto before = untouched.values;
  const auto ownership = marks({{"other", 1}});
  auto left = reconcile_tool_config(untouched, kTool, desired, ownership, std::nullopt, false, OnUserEdit::kReport);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->state, ToolReportState::kExistingConfigDetected);
  EXPECT_EQ(left->detail, kExistingConfigDetail);
  EXPECT_EQ(left->report_foreign_endpoint, "https://theirs.example");
  EXPECT_EQ(left->ownership, ownership);
  EXPECT_FALSE(left->changed);
  EXPECT_EQ(untouched.values, before);

  MapDocument overwritten = untouched;
  auto written = reconcile_tool_config(overwritten, kTool, desired, {}, std::nullopt, true, OnUserEdit::kReport);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->state, ToolReportState::kOverwritten);
  EXPECT_EQ(written->detail, kOverwrittenDetail);
  EXPECT_EQ(written->report_foreign_endpoint, "https://theirs.example");
  EXPECT_EQ(written->record_foreign_endpoint, "https://theirs.example");
  EXPECT_EQ(overwritten.values.count("legacy"), 0u);
  EXPECT_EQ(overwritten.values.count("logs_endpoint"), 0u);

  // Later passes keep showing the recorded endpoint without recording it again.
  auto later = reconcile_tool_config(overwritten, kTool, desired, written->ownership, "https://theirs.example",
                                     true, OnUserEdit::kReport);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->state, ToolReportState::kOverwritten);
  EXPECT_EQ(later->report_foreign_endpoint, "https://theirs.example");
  EXPECT_EQ(later->record_foreign_endpoint, std::nullopt);
}

TEST(Reconcile, OwnEqualAndLegacyEndpointsAreNeverForeign) {
  for (const auto& values : std::vector<std::map<std::string, FreeJson>>{
           {{"endpoint", kOurs}},
           {{"logs_endpoint", "http://127.0.0.1:33419/v1/logs"}},
           {{"logs_endpoint", "https://owned.example"}}}) {
    MapDocument document;
    document.values = values;
    auto outcome = reconcile_tool_config(document, kTool, {{"endpoint", kOurs}},
                                         marks({{"logs_endpoint", "https://owned.example"}}), std::nullopt, false,
                                         OnUserEdit::kRevert);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->state, ToolReportState::kConfigured) << FreeJson(values).dump();
  }
}

TEST(Reconcile, FailuresOfSetAndRenderEndReconciling) {
  MapDocument document;
  auto unwritable = reconcile_tool_config(document, kTool, {{"unwritable", 1}}, {}, std::nullopt, false,
                                          OnUserEdit::kRevert);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "cannot write");
  document.failing_render = true;
  auto unrenderable = reconcile_tool_config(document, kTool, {{"endpoint", kOurs}}, {}, std::nullopt, false,
                                            OnUserEdit::kRevert);
  ASSERT_FALSE(unrenderable);
  EXPECT_EQ(unrenderable.error(), "cannot render");
}

TEST(RevertStep, RemovesUnchangedKeysAndKeepsChangedOnes) {
  MapDocument document;
  document.values = {{"a", "ours"}, {"b", "theirs now"}};
  const auto outcome = remove_owned_unchanged_keys(document, kTool, marks({{"a", "ours"}, {"b", "ours"}, {"gone", 1}}));
  EXPECT_EQ(outcome.removed, std::vector<std::string>{"a"});
  EXPECT_EQ(outcome.kept, std::vector<std::string>{"b"});
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(document.values, (std::map<std::string, FreeJson>{{"b", "theirs now"}}));
}

class OwnershipStoreTest : public ::testing::Test {
 protected:
  OwnershipStoreTest() {
    testing::build_database_at_version(path_, migrations().back().version);
    connection_.emplace(testing::open_plain(path_));
  }
  std::size_t rows(const std::string& table) {
    return static_cast<std::size_t>(*connection_->query_int("SELECT count(*) FROM " + table));
  }
  testing::TempFolder folder_;
  std::filesystem::path path_ = folder_.path() / "db.sqlite3";
  std::optional<sqlite::Connection> connection_;
};

TEST_F(OwnershipStoreTest, MarksAreReplacedPerToolWithOneTime) {
  auto& connection = *connection_;
  ASSERT_TRUE(save_tool_config_ownership(connection, ToolId::kCodex, {{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(save_tool_config_ownership(connection, ToolId::kGeminiCli, {{"x", "9"}}));
  ASSERT_TRUE(save_tool_config_ownership(connection, ToolId::kCodex, {{"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(*load_tool_config_ownership(connection, ToolId::kCodex), (OwnershipMap{{"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(*load_tool_config_ownership(connection, ToolId::kGeminiCli), (OwnershipMap{{"x", "9"}}));
  EXPECT_EQ(*connection.query_int("SELECT count(DISTINCT written_at) FROM tool_config_ownership WHERE tool='codex'"), 1);
  ASSERT_TRUE(save_tool_config_ownership(connection, ToolId::kCodex, {}));
  EXPECT_TRUE(load_tool_config_ownership(connection, ToolId::kCodex)->empty());
  EXPECT_EQ(rows("tool_config_ownership"), 1u);
}

TEST_F(OwnershipStoreTest, AFailedSaveKeepsThePreviousMarksInsideTheCallersTransaction) {
  auto& connection = *connection_;
  ASSERT_TRUE(save_tool_config_ownership(connection, ToolId::kCodex, {{"a", "1"}}));
  ASSERT_TRUE(connection.execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON tool_config_ownership WHEN NEW.key = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_TRUE(connection.execute("BEGIN"));
  auto saved = save_tool_config_ownership(connection, ToolId::kCodex, {{"a", "2"}, {"bad", "3"}});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("refused"), std::string::npos);
  EXPECT_EQ(*load_tool_config_ownership(connection, ToolId::kCodex), (OwnershipMap{{"a", "1"}}));
  ASSERT_TRUE(connection.execute("COMMIT"));
}

TEST_F(OwnershipStoreTest, TheForeignEndpointIsRecordedReplacedAndForgotten) {
  auto& connection = *connection_;
  EXPECT_EQ(*load_foreign_endpoint(connection, ToolId::kClaudeCode), std::nullopt);
  ASSERT_TRUE(save_foreign_endpoint(connection, ToolId::kClaudeCode, std::string("https://a")));
  ASSERT_TRUE(save_foreign_endpoint(connection, ToolId::kClaudeCode, std::string("https://b")));
  EXPECT_EQ(*load_foreign_endpoint(connection, ToolId::kClaudeCode), "https://b");
  EXPECT_EQ(rows("tool_config_foreign_endpoint"), 1u);
  ASSERT_TRUE(save_foreign_endpoint(connection, ToolId::kClaudeCode, std::nullopt));
  EXPECT_EQ(*load_foreign_endpoint(connection, ToolId::kClaudeCode), std::nullopt);
}

}  // namespace
}  // namespace nuvari
