#include <gtest/gtest.h>

#include "application/tool_config/otlp_endpoint.h"

namespace nuvari {
namespace {

TEST(OtlpEndpoint, HttpsAnywhereAndPlainHttpOnlyOnLoopback) {
  struct Case {
    const char* endpoint;
    bool allowed;
  };
  const Case cases[] = {
      {"https://otel.example.com", true},
      {"https://otel.example.com:4318/v1/logs", true},
      {"HTTPS://OTEL.example.com", true},
      {"http://127.0.0.1:4318", true},
      {"http://127.9.8.7", true},
      {"http://127.255.255.255:4318", true},
      {"https://localhost:4318/v1", true},
      {"http://localhost:4318/v1", false},
      {"http://LOCALHOST", false},
      {"http://[::1]:4318", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://0x7f.1", true},  // the URL rules read this as 127.0.0.1
      {"http://10.0.0.5:4318", false},
      {"http://otel.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"https://user@otel.example.com", false},
      {"https://:secret@otel.example.com", false},
      {"https://otel.example.com/?", false},
      {"https://otel.example.com/#", false},
      {"https://otel.example.com/?a=1", false},
      {"grpc://otel.example.com", false},
      {"ftp://127.0.0.1", false},
      {"otel.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_otlp_endpoint(c.endpoint), c.allowed) << c.endpoint;
}

}  // namespace
}  // namespace nuvari
