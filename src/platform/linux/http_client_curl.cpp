/*
 * Sends HTTP requests through libcurl, one fresh easy handle for each hop, and follows redirects
 * itself so that each new target is checked first. send drives the loop; perform runs one hop
 * while libcurl's callbacks fill a Transfer. The header callback settles whether the response is a
 * redirect before its body arrives, the body callback drops, stores or hands on the bytes, and the
 * progress callback ends a stalled transfer or one overtaken by the application's end. When a
 * callback stops a transfer, the reason left in Transfer becomes the error text.
 */
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "platform/http_client.h"
#include "support/long_wait.h"
#include "support/test_config.h"
#include "support/url.h"

namespace nuvari {
namespace {

// The system's hashed certificate folder: with an extra CA file set, libcurl stops reading its
// default bundle, so the system's roots come from here instead.
constexpr const char* kSystemCertificateFolder = "/etc/ssl/certs";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The local static makes concurrent first callers wait for a single curl_global_init.
void ensure_curl_initialized() {
  static const bool initialized = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialized;
}

// curl_slist_append returns the list's head, which for a non-empty list is the pointer already
// held: without the release first, reset would free the very list it stores. On failure `list`
// still owns its items.
bool append(HeaderList& list, const std::string& line) {
  curl_slist* extended = curl_slist_append(list.get(), line.c_str());
  if (extended == nullptr) return false;
  (void)list.release();
  list.reset(extended);
  return true;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// One request/response exchange on its own easy handle; redirects are followed by the client,
// hop by hop, so that each hop gets its own checks.
struct Hop {
  std::string method;
  Url url;
  // Points into the caller's request; null when there is no body or a redirect dropped it.
  const std::string* body = nullptr;
  bool with_auth = true;
  std::optional<std::chrono::milliseconds> timeout;
};

// What the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  std::vector<HttpHeader> pending_headers;
  bool is_redirect = false;
  bool body_too_large = false;
  std::size_t body_size = 0;
  std::optional<std::string> sink_failure;
  // Stall detection: when bytes last moved, and how many had moved then.
  std::chrono::steady_clock::time_point last_bytes_at;
  curl_off_t last_bytes_moved = 0;
  bool stalled = false;
  bool abandoned = false;
  std::optional<std::chrono::steady_clock::time_point> end_seen_at;

  // False once the application is ending (after the request's grace), or nothing has moved for the
  // request's stall time-out.
  bool still_moving(curl_off_t moved) {
    const auto now = std::chrono::steady_clock::now();
    if (application_end().tripped()) {
      // The grace runs from the first call that sees the end, not from the end itself: with 500 ms
      // of grace, an end first seen after 200 ms lets the transfer go on until about 700 ms.
      // Without a grace it stops at once.
      if (!end_seen_at) end_seen_at = now;
      abandoned = !request->grace_at_end || now - *end_seen_at >= *request->grace_at_end;
      if (abandoned) return false;
    }
    if (!request->stall_timeout) return true;
    // Any change in the total restarts the clock, so a slow transfer lives on while something
    // moves within each stall time-out.
    if (moved != last_bytes_moved) {
      last_bytes_moved = moved;
      last_bytes_at = now;
      return true;
    }
    stalled = now - last_bytes_at >= *request->stall_timeout;
    return !stalled;
  }

  // A whole header line, or the empty line that ends one response's head.
  void header_line(std::string_view line) {
    // A status line starts a new head, so fields of an interim response before it are dropped.
    if (line.substr(0, 5) == "HTTP/") {
      pending_headers.clear();
      return;
    }
    const auto content = trim_spaces(line);
    if (!content.empty()) {
      const auto colon = content.find(':');
      if (colon != std::string_view::npos) {
        pending_headers.push_back(
            {std::string(content.substr(0, colon)), std::string(trim_spaces(content.substr(colon + 1)))});
      }
      return;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return;  // an interim 1xx head; the real one follows
    response.head = HttpResponseHead{static_cast<std::uint16_t>(status), std::move(pending_headers)};
    pending_headers.clear();
    // A 302 without a Location, or with follow_redirects off, is a final response; on_head hears
    // only of final ones.
    is_redirect = request->follow_redirects && is_followed_redirect(status) && response.head.header("Location");
    if (!is_redirect && request->on_head) request->on_head(response.head);
  }

  bool body_bytes(std::string_view bytes) {
    // The body of a redirect is read and dropped, outside the size limit, since the caller sees
    // only the final response.
    if (is_redirect) return true;
    // Checked before the bytes are taken: with a limit of 10 and 8 counted, 3 more make 11 and are
    // refused whole, while 2 more fit. Bytes given to on_body count too.
    if (request->max_body_bytes && body_size + bytes.size() > *request->max_body_bytes) {
      body_too_large = true;
      return false;
    }
    body_size += bytes.size();
    if (!request->on_body) {
      response.body.append(bytes);
      return true;
    }
    auto taken = request->on_body(bytes);
    if (!taken) sink_failure = std::move(taken.error());
    return taken.has_value();
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->header_line(std::string_view(data, size * count));
  return size * count;
}

// Returning fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->body_bytes(std::string_view(data, size * count)) ? size * count : 0;
}

// Called about once a second while a transfer waits, and whenever bytes move.
int on_transfer_info(void* user, curl_off_t received, curl_off_t, curl_off_t sent, curl_off_t) {
  return static_cast<Transfer*>(user)->still_moving(received + sent) ? 0 : 1;
}

// libcurl's code alone does not tell why a callback stopped the transfer, so the marks in Transfer
// decide. Otherwise libcurl's own text is used, with "timed out" added to a time-out that lacks
// it.
std::string failure_text(CURLcode code, const char* error_buffer, const Transfer& transfer) {
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT && detail.find("timed out") == std::string::npos) {
    return "operation timed out: " + detail;
  }
  if (code == CURLE_WRITE_ERROR && transfer.body_too_large) {
    return "response body exceeds " + std::to_string(*transfer.request->max_body_bytes) + " bytes";
  }
  if (code == CURLE_WRITE_ERROR && transfer.sink_failure) return *transfer.sink_failure;
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.abandoned) return std::string(kApplicationEnding);
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stalled) {
    return "operation timed out: nothing arrived for " + std::to_string(transfer.request->stall_timeout->count()) +
           " ms";
  }
  return detail;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> send(const HttpRequest& request) const override {
    auto url = Url::parse(request.url);
    if (!url) return fail("invalid URL");
    if (url->scheme() != "http" && url->scheme() != "https") return fail("unsupported URL scheme " + url->scheme());
    ensure_curl_initialized();
    if (application_end().tripped()) return fail(std::string(kApplicationEnding));
    before_long_wait();
    const auto started = std::chrono::steady_clock::now();
    // Taken before the URL is moved into the hop. Later hops are compared with this first origin,
    // not with the one before.
    const std::string origin = url->origin();
    Hop hop{request.method, std::move(*url), request.body ? &*request.body : nullptr, true, request.timeout};
    for (int redirects = 0;; ++redirects) {
      auto outcome = perform(request, hop);
      if (!outcome) return fail(std::move(outcome.error()));
      if (!outcome->redirect) return std::move(outcome->response);
      // With max_redirects at 2, two redirects are followed and a third fails; at 0 the first one
      // fails.
      if (redirects >= request.max_redirects) {
        return fail("too many redirects: more than " + std::to_string(request.max_redirects));
      }
      auto next = Url::parse(outcome->redirect_url);
      if (!next || next->scheme() != "https") return fail("redirect refused: only https redirects are followed");
      const auto status = outcome->response.head.status;
      // After 303, or a POST answered by 301 or 302, the next hop is a GET without a body, though
      // a HEAD stays a HEAD. Other cases, such as a PUT with 301 or a POST with 307, keep method
      // and body.
      if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
        if (hop.method != "HEAD") hop.method = "GET";
        hop.body = nullptr;
      }
      // A body (a form with a code or a refresh token, say) stays with its own origin, like the
      // credentials: a 307 or 308 elsewhere would hand it to another server.
      if (hop.body != nullptr && next->origin() != origin) {
        return fail("redirect refused: a request body is not sent to another origin");
      }
      // Once dropped, credentials stay dropped: from A to B and back to A, the third hop goes
      // without them.
      hop.with_auth = hop.with_auth && next->origin() == origin;
      hop.url = std::move(*next);
      // The time-out covers the whole chain: of 10 s, a first hop of 4 s leaves 6 s. Zero must
      // fail here, as libcurl takes a time-out of 0 for no limit.
      if (request.timeout) {
        const auto left = *request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started);
        if (left <= std::chrono::milliseconds(0)) return fail("operation timed out while following redirects");
        hop.timeout = left;
      }
    }
  }

 private:
  struct HopOutcome {
    HttpResponse response;
    bool redirect = false;
    std::string redirect_url;
  };

  // libcurl keeps bare pointers to the Transfer, the error buffer, the lists and the body, so
  // these must live until curl_easy_perform returns. An early return frees the handle and the
  // lists through their owners.
  Result<HopOutcome> perform(const HttpRequest& request, Hop& hop) const {
    EasyHandle easy(curl_easy_init());
    if (!easy) return fail("cannot create an HTTP transfer");
    CURL* handle = easy.get();
    Transfer transfer;
    transfer.request = &request;
    transfer.handle = handle;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    HeaderList headers;
    HeaderList connect_to;
    hop.url.clear_fragment();
    const std::string target = hop.url.href();

    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (hop.timeout) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.timeout->count()));
    if (request.connect_timeout) {
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    }
    // The stall clock starts before connecting, so time spent on name lookup and connecting
    // counts.
    transfer.last_bytes_at = std::chrono::steady_clock::now();
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // libcurl calls the progress function only with this switched off.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    set_method_and_body(handle, hop);
    if (hop.with_auth && !set_auth(handle, request)) return fail("cannot set the request's credentials");

    // No "Expect: 100-continue" round trip before a body.
    bool lists_ok = append(headers, "Expect:");
    for (const auto& header : request.headers) {
      // An Authorization field the caller wrote by hand is dropped together with the request's own
      // credentials.
      if (!hop.with_auth && equals_ignoring_case(header.name, "Authorization")) continue;
      lists_ok = lists_ok && append(headers, header.name + ": " + header.value);
    }
    if (options_.extra_ca_file) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, options_.extra_ca_file->c_str());
      curl_easy_setopt(handle, CURLOPT_CAPATH, kSystemCertificateFolder);
    }
    if (options_.loopback_port && hop.url.host()) {
      if (auto port = options_.loopback_port(*hop.url.host())) {
        // The entry must name the port the URL would use: https without a port gives 443, and
        // loopback port 8443 then sends host:443 to local port 8443. The Host field and the
        // certificate check still use the URL's name.
        const auto own_port = hop.url.port().value_or(hop.url.scheme() == "https" ? 443 : 80);
        lists_ok = lists_ok && append(connect_to, *hop.url.host() + ":" + std::to_string(own_port) +
                                                      ":127.0.0.1:" + std::to_string(*port));
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
      }
    }
    // After one failed append the rest are skipped, and nothing is sent with a field missing.
    if (!lists_ok) return fail("cannot build the request's header fields");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(handle);
    // An HTTP error status such as 404 is no failure here; it comes back as a response.
    if (code != CURLE_OK) return fail(failure_text(code, error_buffer.data(), transfer));
    HopOutcome outcome{std::move(transfer.response), transfer.is_redirect, {}};
    if (outcome.redirect) {
      const char* location = nullptr;
      // libcurl resolves a relative Location against the hop's URL. The text belongs to the
      // handle, so it is copied before the handle goes.
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return fail("redirect refused: the Location is no URL");
      outcome.redirect_url = location;
    }
    return outcome;
  }

  static void set_method_and_body(CURL* handle, const Hop& hop) {
    if (hop.method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      return;
    }
    if (hop.method == "GET" && hop.body == nullptr) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      return;
    }
    // The size is given explicitly since a body may hold zero bytes. libcurl does not copy the
    // data, so a POST without a body points at a static empty string and sends length 0.
    if (hop.method == "POST" || hop.body != nullptr) {
      const std::string& body = hop.body != nullptr ? *hop.body : empty_body();
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }
    // Replaces only the verb: a PUT with a body runs as a POST transfer named PUT, a DELETE
    // without one as a GET named DELETE.
    if (hop.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  static const std::string& empty_body() {
    static const std::string empty;
    return empty;
  }

  // A request with neither kind of credentials sets nothing and succeeds.
  static bool set_auth(CURL* handle, const HttpRequest& request) {
    if (const auto* bearer = std::get_if<BearerAuth>(&request.auth)) {
      return curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BEARER) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_XOAUTH2_BEARER, bearer->token.c_str()) == CURLE_OK;
    }
    if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
      return curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_USERNAME, basic->user.c_str()) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_PASSWORD, basic->password.c_str()) == CURLE_OK;
    }
    return true;
  }

  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_unique<CurlHttpClient>(std::move(options));
}

std::unique_ptr<HttpClient> make_http_client() {
  HttpClientOptions options;
  options.extra_ca_file = test_config().extra_ca_file;
  // With no loopback hosts the function stays unset, and perform leaves each connection to the
  // URL's own host.
  if (!test_config().loopback_hosts.empty()) {
    options.loopback_port = [](std::string_view host) { return test_config().loopback_port(host); };
  }
  return make_http_client(std::move(options));
}

}  // namespace nuvari
