/*
 * Checks the URL parser against a table of results from Node, then by cases of its own. Every
 * oracle row is parsed and compared part by part, and the accepted hrefs are parsed again to show
 * that they are stable. The other tests cover what the oracle does not tell apart, the editing
 * methods, hostile input and the rule for plain http. The small helpers bring our optional parts
 * into the text form that Node uses.
 */
#include "support/url.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvari {
namespace {

// Inputs that Node's parser accepts and ours refuses on purpose: file URLs, and hosts with symbols
// that IDNA2008 (libidn2) disallows while UTS #46 lets them through (emoji).
const std::set<std::string> kRefusedOnPurpose = {
    "file:///etc/passwd",
    "https://xn--ls8h.la/",
    "https://\U0001F4A9.la/",
};

// Node gives an absent port as an empty text, so the optional is turned into that form.
std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : ""; }

std::string hostname(const Url& url) { return url.host().value_or(""); }

// Node's `search` and `hash` show an empty query or fragment as nothing, like an absent one.
std::string prefixed(char prefix, const std::optional<std::string>& part) {
  return part && !part->empty() ? prefix + *part : "";
}

// A text field of an oracle row, as a string: compared with ours as text, whichever comparisons
// the JSON library's version defines.
std::string field(const nlohmann::json& row, const char* name) { return row.at(name).get<std::string>(); }

// The path comes from the build as a macro. If the file cannot be read, the JSON parser throws and
// the calling test fails.
nlohmann::json load_oracle() {
  std::ifstream in(NUVARI_URL_ORACLE);
  return nlohmann::json::parse(in);
}

TEST(UrlOracle, MatchesNodeForEveryInput) {
  const auto rows = load_oracle();
  // Without this a nearly empty oracle would pass, as the loop would have little to check.
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    const auto input = row.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input);
    const auto url = Url::parse(input);
    if (row.contains("failure") || kRefusedOnPurpose.count(input) != 0) {
      // The streamed href is evaluated only if the check fails, and then the URL does hold a
      // value.
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), field(row, "href"));
    // Node's protocol includes the colon, our scheme does not.
    EXPECT_EQ(url->scheme() + ":", field(row, "protocol"));
    EXPECT_EQ(url->username(), field(row, "username"));
    EXPECT_EQ(url->password(), field(row, "password"));
    EXPECT_EQ(hostname(*url), field(row, "hostname"));
    EXPECT_EQ(port_text(*url), field(row, "port"));
    EXPECT_EQ(url->pathname(), field(row, "pathname"));
    EXPECT_EQ(prefixed('?', url->query()), field(row, "search"));
    EXPECT_EQ(prefixed('#', url->fragment()), field(row, "hash"));
    EXPECT_EQ(url->origin(), field(row, "origin"));
  }
}

TEST(Url, TellsAnEmptyQueryAndFragmentFromNone) {
  const auto bare = Url::parse("https://h/");
  const auto empty = Url::parse("https://h/?#");
  ASSERT_TRUE(bare && empty);
  EXPECT_FALSE(bare->query().has_value());
  EXPECT_FALSE(bare->fragment().has_value());
  // An empty part holds a value and an absent one holds none. The oracle test cannot see this,
  // because prefixed turns both into the same text.
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
}

TEST(Url, ParsedHrefParsesToItself) {
  for (const auto& row : load_oracle()) {
    if (row.contains("failure") || kRefusedOnPurpose.count(row.at("input")) != 0) continue;
    // Starts from Node's href, so a second parse must change nothing in a text that is already
    // normalized.
    const auto href = field(row, "href");
    const auto again = Url::parse(href);
    ASSERT_TRUE(again.has_value()) << href;
    EXPECT_EQ(again->href(), href);
  }
}

TEST(Url, ClearingQueryAndFragmentKeepsTheRest) {
  auto url = Url::parse("https://u:p@Example.com:8443/t/acme/?x=1#f");
  ASSERT_TRUE(url);
  url->clear_query();
  url->clear_fragment();
  // Parsing put the host in lower case; the user, password, port and final slash must survive both
  // calls.
  EXPECT_EQ(url->href(), "https://u:p@example.com:8443/t/acme/");
}

TEST(Url, TruncatingThePathKeepsTheRootOfASpecialUrl) {
  struct Case {
    const char* input;
    std::size_t keep;
    const char* expected;
  };
  // The number counts path segments to keep: 1 of a/t/acme leaves /a, and 5 of two changes
  // nothing. At 0 an https URL keeps its slash, while a scheme that is not special loses the whole
  // path. The path of mailto:x is opaque, without segments, and stays.
  const Case cases[] = {
      {"https://h/a/t/acme?x=1", 1, "https://h/a?x=1"},
      {"https://h/t/acme?x=1", 0, "https://h/?x=1"},
      {"https://h/a/b", 5, "https://h/a/b"},
      {"nuvari-v2://connect/a/b", 0, "nuvari-v2://connect"},
      {"mailto:x", 0, "mailto:x"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    url->truncate_path(c.keep);
    EXPECT_EQ(url->href(), c.expected) << c.input;
  }
}

TEST(Url, FailureHasOneMessage) {
  const auto url = Url::parse("not a url");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "invalid URL");
}

TEST(Url, HostileInputFailsOrRoundTrips) {
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  const std::string long_host(100000, 'a');
  // The length 12 is given so that the string goes past the NUL: ten characters, the NUL and x. In
  // the address with seven groups the double colon stands for a single zero, which is written out
  // as 0.
  const Case cases[] = {
      {std::string("https://h/\0x", 12), "https://h/%00x"},
      {"https://[" + std::string(10000, ':') + "]/", std::nullopt},
      {"https://" + long_host + "/", "https://" + long_host + "/"},
      {"https://h:" + std::string(1000, '9'), std::nullopt},
      {"https://" + std::string(5000, '@'), std::nullopt},
      {"https://[::1.2.3.4.5]/", std::nullopt},
      {"https://[::1.2.3.04]/", std::nullopt},
      {"https://[1:2:3:4:5:6:7::]/", "https://[1:2:3:4:5:6:7:0]/"},
      {"nuvari-v2:" + std::string(1000, '/'), "nuvari-v2:" + std::string(1000, '/')},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    // The message shows only the first 40 characters, because some inputs are very long.
    ASSERT_EQ(url.has_value(), c.href.has_value()) << c.input.substr(0, 40);
    if (c.href) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}


// Plain http goes only to a loopback address as such; a name, localhost too, needs https.
TEST(Url, PlainHttpOnlyToALiteralLoopbackAddress) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://otel.example.com/", true},
      {"https://localhost:4318/", true},
      {"HTTPS://LOCALHOST/", true},
      {"http://127.0.0.1:4318/v1", true},
      {"http://127.255.255.255/", true},
      {"http://127.9.8.7/", true},
      {"http://[::1]:8080/token", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://0x7f.1/", true},  // an address in another notation, read as 127.0.0.1: no name to look up
      {"http://localhost/", false},
      {"http://LOCALHOST:4318/", false},
      {"http://localhost./", false},
      {"http://localhost.localdomain/", false},
      {"http://ip6-localhost/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://126.255.255.255/", false},
      {"http://128.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://10.0.0.5/", false},
      {"http://[::2]/", false},
      {"http://[::]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"ws://127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"nuvari-v2://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.url);
    // The URL must parse first, so that a refusal comes from the rule itself and not from the
    // parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_https_or_loopback_http(*url), c.accepted) << c.url;
  }
}
}  // namespace
}  // namespace nuvari
