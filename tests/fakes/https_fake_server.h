#pragma once

// Test peers for C++ tests that talk HTTPS: link the CMake target `nuvari_test_fakes`.
//
//   class MyTest : public nuvari::testing::HttpsPeerTest {};
//   TEST_F(MyTest, Example) {
//     auto& server = start_server();                       // on 127.0.0.1, a free port
//     server.reply("POST", "/token", {200, R"({"ok":true})"});
//     auto client = client_for(server);                     // trusts the test CA; the test hosts
//     nuvari::HttpRequest request;                          // go to `server`
//     request.method = "POST";
//     request.url = "https://login.nuvari.test/token";
//     auto response = client->send(request);
//     EXPECT_EQ(server.requests().at(0).body, "");
//   }
//
// A server answers every request by its scripted reply for (method, path), else 404 with "{}",
// and records each request. A reply can be held back, before or after its head, until the test
// calls `release()` (or the server stops): no test needs to sleep to make a slow peer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/test_certificates.h"
#include "platform/http_client.h"

namespace httplib {
class Server;
}

namespace nuvari::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  // The query without '?', as sent.
  std::string query;
  std::vector<HttpHeader> headers;
  std::string body;

  // The first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Hold { kNone, kBeforeHead, kAfterHead, kCutAfterHead };

  ScriptedReply() = default;
  ScriptedReply(int status, std::string body, std::string content_type = "application/json",
                std::vector<HttpHeader> headers = {}, Hold hold = Hold::kNone)
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        headers(std::move(headers)),
        hold(hold) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<HttpHeader> headers;
  // kBeforeHead: nothing is sent until release(). kAfterHead: the head and the first half of the
  // body go out at once, the rest after release(). kCutAfterHead: the head and the first half of the
  // body go out, then the connection closes.
  Hold hold = Hold::kNone;
};

class FakeHttpsServer {
 public:
  // Plain HTTP instead of HTTPS, for the peers that may be reached over http on loopback.
  struct PlainHttp {};

  explicit FakeHttpsServer(const TestCertificates& certificates = TestCertificates::shared());
  explicit FakeHttpsServer(PlainHttp);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Every request to (method, path) gets `reply`.
  void reply(const std::string& method, const std::string& path, ScriptedReply reply);
  // Requests to (method, path) get the replies in order; the last one repeats.
  void reply_sequence(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
  // Requests to (method, path) get what `handler` makes of them.
  void handle(const std::string& method, const std::string& path,
              std::function<ScriptedReply(const RecordedRequest&)> handler);

  // Lets every held reply go on, now and from now on.
  void release();

  std::vector<RecordedRequest> requests() const;

 private:
  void start();
  ScriptedReply answer(const RecordedRequest& request);
  void wait_for_release();

  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedReply>> sequences_;
  std::map<std::pair<std::string, std::string>, std::function<ScriptedReply(const RecordedRequest&)>> handlers_;
};

// A fixture with the shared test certificates and fake servers that live as long as the test.
class HttpsPeerTest : public ::testing::Test {
 protected:
  FakeHttpsServer& start_server();

  // A client that trusts the test CA besides the system roots and sends login.nuvari.test,
  // api.nuvari.test and *.orgs.nuvari.test to `server`.
  std::unique_ptr<HttpClient> client_for(const FakeHttpsServer& server) const;

  // The NUVARI_TEST_CONFIG members for the same: "extraCaFile" and "loopbackHosts".
  std::string test_config_json(const FakeHttpsServer& server) const;

 private:
  std::vector<std::unique_ptr<FakeHttpsServer>> servers_;
};

}  // namespace nuvari::testing
