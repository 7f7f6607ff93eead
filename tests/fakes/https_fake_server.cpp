/*
 * Runs a scripted HTTP or HTTPS server on a loopback port in a background thread, and builds
 * clients and configuration that route the test host names to it. Each request is recorded first,
 * then matched by method and path against the reply sequences and after them the handlers, and
 * finally sent whole or in two halves around a wait for release(). One mutex guards the recorded
 * requests, both scripts and the released flag, because the test's thread and the server's threads
 * share them. The fixture owns its servers and hands out references to them.
 */
#include "fakes/https_fake_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/test_config.h"

namespace nuvari::testing {
namespace {

// Shared by client_for() and test_config_json(), so that both route the same hosts.
constexpr const char* kTestHostPatterns[] = {"login.nuvari.test", "api.nuvari.test", "*.orgs.nuvari.test"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so "Host" does not match "Hosts". The casts
  // matter because std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

RecordedRequest record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  const auto question = request.target.find('?');
  // A target of "/token?a=1&b=2" gives "a=1&b=2"; without a '?' the query stays empty.
  if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
  for (const auto& [name, value] : request.headers) recorded.headers.push_back({name, value});
  recorded.body = request.body;
  return recorded;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (equals_ignoring_case(field.name, name)) return field.value;
  }
  return std::nullopt;
}

FakeHttpsServer::FakeHttpsServer(const TestCertificates& certificates)
    : server_(std::make_unique<httplib::SSLServer>(certificates.server_certificate_file().c_str(),
                                                   certificates.server_key_file().c_str())) {
  // Checked before start(), so a refused certificate throws while there is no thread to join.
  if (!server_->is_valid()) throw std::runtime_error("fake HTTPS server: the certificate was refused");
  start();
}

FakeHttpsServer::FakeHttpsServer(PlainHttp) : server_(std::make_unique<httplib::Server>()) { start(); }

void FakeHttpsServer::start() {
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    const RecordedRequest recorded = record(request);
    {
      // Recorded before any hold, so a test can see a request whose reply is still held back. The
      // lock ends with this block because answer() takes the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    ScriptedReply reply = answer(recorded);
    if (reply.hold == ScriptedReply::Hold::kBeforeHead) wait_for_release();
    response.status = reply.status;
    for (const auto& header : reply.headers) response.set_header(header.name, header.value);
    if (reply.hold != ScriptedReply::Hold::kAfterHead && reply.hold != ScriptedReply::Hold::kCutAfterHead) {
      response.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // The provider runs after this lambda has returned, so it shares ownership of the body instead
    // of referring to the local reply.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const bool cut = reply.hold == ScriptedReply::Hold::kCutAfterHead;
    response.set_chunked_content_provider(reply.content_type.c_str(),
                                          [this, body, cut](size_t, httplib::DataSink& sink) {
                                            // Integer division: a body of 5 bytes goes out as 2,
                                            // then 3.
                                            const auto half = body->size() / 2;
                                            sink.write(body->data(), half);
                                            // Failing the provider makes the server drop the connection.
                                            if (cut) return false;
                                            wait_for_release();
                                            sink.write(body->data() + half, body->size() - half);
                                            sink.done();
                                            return true;
                                          });
  };
  // cpp-httplib sends HEAD requests to the Get handlers too; they are looked up as "HEAD", so a
  // reply scripted for "GET" does not serve them.
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  const int port = server_->bind_to_any_port("127.0.0.1");
  // Throws before thread_ is started: destroying a joinable std::thread would end the process.
  if (port <= 0) throw std::runtime_error("fake HTTPS server: cannot bind a loopback port");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose accept loop has begun; it begins at once.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeHttpsServer::~FakeHttpsServer() {
  // Held replies must be let go first, since a server thread blocked in wait_for_release() would
  // keep the join below from finishing.
  release();
  server_->stop();
  thread_.join();
}

void FakeHttpsServer::reply(const std::string& method, const std::string& path, ScriptedReply reply) {
  reply_sequence(method, path, {std::move(reply)});
}

void FakeHttpsServer::reply_sequence(const std::string& method, const std::string& path,
                                     std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  // The newest script for a key replaces the older one of either kind. With an empty list neither
  // kind is left to answer, and the key gets the 404.
  handlers_.erase({method, path});
  sequences_[{method, path}] = std::deque<ScriptedReply>(replies.begin(), replies.end());
}

void FakeHttpsServer::handle(const std::string& method, const std::string& path,
                             std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  // answer() looks at sequences first, so one left here would hide the new handler.
  sequences_.erase({method, path});
  handlers_[{method, path}] = std::move(handler);
}

ScriptedReply FakeHttpsServer::answer(const RecordedRequest& request) {
  std::function<ScriptedReply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(request.method, request.path);
    if (auto found = sequences_.find(key); found != sequences_.end() && !found->second.empty()) {
      auto& queue = found->second;
      ScriptedReply reply = queue.front();
      // The last reply stays queued: with A and B scripted, the first request gets A and every
      // later one B.
      if (queue.size() > 1) queue.pop_front();
      return reply;
    }
    auto found = handlers_.find(key);
    if (found == handlers_.end()) return ScriptedReply{404, "{}"};
    // Copied so that it can run after the lock is dropped; a handler may then call requests() or
    // release() on this server without deadlocking.
    handler = found->second;
  }
  return handler(request);
}

void FakeHttpsServer::release() {
  std::lock_guard lock(mutex_);
  // Never reset, so replies scripted with a hold after this call no longer wait.
  released_ = true;
  released_changed_.notify_all();
}

void FakeHttpsServer::wait_for_release() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a release() that came before the wait.
  released_changed_.wait(lock, [this] { return released_; });
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeHttpsServer& HttpsPeerTest::start_server() {
  servers_.push_back(std::make_unique<FakeHttpsServer>());
  // The vector holds pointers, so this reference stays valid when later servers make it grow.
  return *servers_.back();
}

std::unique_ptr<HttpClient> HttpsPeerTest::client_for(const FakeHttpsServer& server) const {
  HttpClientOptions options;
  options.extra_ca_file = TestCertificates::shared().ca_file();
  TestConfig mapping;
  for (const char* pattern : kTestHostPatterns) mapping.loopback_hosts.push_back({pattern, server.port()});
  // The mapping is captured by value because the client outlives this function. It holds the port
  // number only, not the server.
  options.loopback_port = [mapping](std::string_view host) { return mapping.loopback_port(host); };
  return make_http_client(std::move(options));
}

std::string HttpsPeerTest::test_config_json(const FakeHttpsServer& server) const {
  nlohmann::json hosts = nlohmann::json::object();
  for (const char* pattern : kTestHostPatterns) hosts[pattern] = server.port();
  return nlohmann::json{{"extraCaFile", TestCertificates::shared().ca_file().string()}, {"loopbackHosts", hosts}}
      .dump();
}

}  // namespace nuvari::testing
