#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/form_encoding.h"
#include "support/result.h"

namespace nuvari {

// Header field names compare without regard to (ASCII) case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

struct HttpHeader {
  std::string name;
  std::string value;
};

struct BearerAuth {
  std::string token;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

// The status line and header fields of the final response (after any redirects followed).
struct HttpResponseHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;

  // The first field of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Credentials, sent only to the request's own origin: a redirect elsewhere drops them.
  std::variant<std::monostate, BearerAuth, BasicAuth> auth;
  // Over the whole exchange, body included; none waits as long as the server takes.
  std::optional<std::chrono::milliseconds> timeout;
  // For the connection alone (TCP and TLS), so that an unreachable host fails early.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Fails the request once no byte has arrived for this long (checked about once a second), however
  // long the whole may take.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Off: a 3xx reply is returned as it is. On: up to `max_redirects` redirects are followed, each
  // only to https.
  bool follow_redirects = true;
  int max_redirects = 10;
  // How long a request already sent may run on once the application is ending (none: it is
  // abandoned at once), for an answer that must not be lost once the server has acted on it (a
  // grant that spends a one-use token).
  std::optional<std::chrono::milliseconds> grace_at_end;
  // A body longer than this fails the request.
  std::optional<std::size_t> max_body_bytes;
  // Called once with the final response head as soon as it has arrived, before the body is read;
  // a body that then fails to arrive still fails the request.
  std::function<void(const HttpResponseHead&)> on_head;
  // When set, the final response's body is handed over chunk by chunk as it arrives instead of
  // being kept in HttpResponse::body; a failure ends the request with that failure's text.
  std::function<Result<void>(std::string_view bytes)> on_body;
};

// `json` as the body, with Content-Type application/json.
void set_json_body(HttpRequest& request, std::string json);
// `pairs` as an application/x-www-form-urlencoded body, with that Content-Type.
void set_form_body(HttpRequest& request, const FormPairs& pairs);

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// Whom the client trusts and where it connects, beyond the defaults (the system's roots, the
// host's own address). Only tests set these.
struct HttpClientOptions {
  std::optional<std::filesystem::path> extra_ca_file;
  // Gives the loopback port for a host, or none to connect to the host itself.
  std::function<std::optional<std::uint16_t>(std::string_view host)> loopback_port;
};

// Sends HTTP requests: http and https only, TLS verified, no cookies, nothing shared between
// requests (each has its own connection). Every status is a response; the failures are messages:
// an unparsable URL, no connection, a TLS failure, a refused redirect, a body over its cap, and a
// time-out, whose message contains "timed out".
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request) const = 0;
};

// The client with the defaults; in builds with test hooks, NUVARI_TEST_CONFIG's extra CA and
// loopback hosts apply.
std::unique_ptr<HttpClient> make_http_client();

std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options);

}  // namespace nuvari
