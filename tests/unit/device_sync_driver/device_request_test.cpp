/*
 * Sends one device request to a local HTTPS server with scripted replies and compares the whole
 * result, value or error. The fixture supplies what a request needs: a client for that server, a
 * device key, an access token and the manager's base URL. The cases vary the status and whether
 * the body arrives.
 */
#include <string>

#include <gtest/gtest.h>

#include "application/device_sync_driver/device_request.h"
#include "fakes/https_fake_server.h"
#include "platform/testing/memory_credential_store.h"

namespace nuvari::testing {
namespace {

using Hold = ScriptedReply::Hold;

class DeviceRequestTest : public HttpsPeerTest {
 protected:
  void SetUp() override {
    // The key comes from an empty in-memory store, so it is made afresh for each test.
    auto key = load_or_create_device_key(store_);
    ASSERT_TRUE(key) << key.error();
    context_.http_client = [this] { return client_for(*server_); };
    context_.device_key = std::make_shared<const DeviceKeyPair>(std::move(*key));
    context_.access_token = "access";
    context_.base_url = "https://acme.orgs.nuvari.test";
  }

  MemoryCredentialStore store_;
  FakeHttpsServer* server_ = &start_server();
  DeviceRequestContext context_;
};

// Once the status has arrived, a body that breaks off reads as empty: the status decides.
TEST_F(DeviceRequestTest, ABodyThatBreaksOffAfterTheHeadReadsAsEmpty) {
  struct Case {
    const char* name;
    int status;
    Hold hold;
    DeviceSyncResult<FreeJson> expected;
  };
  // The body's code is what separates the two 404 cases: read whole, DEVICE_NOT_FOUND asks for a
  // new registration; cut off, the bare 404 means an outdated manager. A cut 200 is still a
  // success, with null as its value.
  const Case cases[] = {
      {"whole_2xx", 200, Hold::kNone, FreeJson{{"code", "DEVICE_NOT_FOUND"}}},
      {"cut_2xx", 200, Hold::kCutAfterHead, FreeJson(nullptr)},
      {"cut_404", 404, Hold::kCutAfterHead,
       tl::unexpected(DeviceSyncError::of(DeviceSyncError::Kind::kManagerOutdated))},
      {"whole_404", 404, Hold::kNone,
       tl::unexpected(DeviceSyncError::of(DeviceSyncError::Kind::kReregister))},
      {"cut_500", 500, Hold::kCutAfterHead,
       tl::unexpected(DeviceSyncError::text("管理画面への要求に失敗しました（HTTP 500）"))},
  };
  for (const auto& c : cases) {
    // The same body is scripted for all cases, so a differing result comes from the status or the
    // cut alone.
    server_->reply(
        "PUT", "/api/desktop/v1/devices/d-1/status",
        ScriptedReply(c.status, R"({"code":"DEVICE_NOT_FOUND"})", "application/json", {}, c.hold));
    auto reply = send_device_request(
        context_, {"PUT", "/api/desktop/v1/devices/d-1/status", {}, FreeJson::object()});
    EXPECT_EQ(reply, c.expected) << c.name << ": "
                                 << (reply ? reply->dump() : reply.error().message);
  }
}

}  // namespace
}  // namespace nuvari::testing
