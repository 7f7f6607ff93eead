/*
 * Pins the exact JSON text of the connection status and the connect result. Whole strings are
 * compared, so a renamed key, a changed key order or a dropped null fails.
 */
#include <gtest/gtest.h>

#include "application/auth/connection_target.h"

namespace nuvari {
namespace {

TEST(ConnectionTargetJson, AlwaysWritesBothKeys) {
  struct Case {
    ConnectionTargetStatus status;
    const char* json;
  };
  // A missing target and a missing code are each written as null, never left out.
  const Case cases[] = {
      {{true, std::nullopt}, R"({"canChangeTarget":true,"rememberedTarget":null})"},
      {{false, ConnectTarget{"https://acme.orgs.example", std::nullopt}},
       R"({"canChangeTarget":false,"rememberedTarget":{"managerUrl":"https://acme.orgs.example","organizationCode":null}})"},
      {{true, ConnectTarget{"https://acme.orgs.example/t/acme", "acme"}},
       R"({"canChangeTarget":true,"rememberedTarget":{"managerUrl":"https://acme.orgs.example/t/acme","organizationCode":"acme"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(serialize_connection_target_status(c.status)), c.json);
}

TEST(ConnectionTargetJson, ConnectResultWords) {
  // A new ConnectResult value is not covered until it gets a row here.
  const std::pair<ConnectResult, const char*> cases[] = {
      {ConnectResult::kConnected, "connected"},     {ConnectResult::kCancelled, "cancelled"},
      {ConnectResult::kNotFound, "notFound"},       {ConnectResult::kRateLimited, "rateLimited"},
      {ConnectResult::kUnreachable, "unreachable"}, {ConnectResult::kUnavailable, "unavailable"},
      {ConnectResult::kBusy, "busy"},
  };
  for (const auto& [result, word] : cases) {
    // The raw string ends with the word's opening quote, so kBusy expects {"result":"busy"}.
    EXPECT_EQ(write_json(serialize_connect_result(result)), std::string(R"({"result":")") + word + "\"}");
  }
}

}  // namespace
}  // namespace nuvari
