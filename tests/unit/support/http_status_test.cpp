/*
 * Checks that http_status_text puts the reason phrase after the number, and that codes without
 * one, such as 299, get a fixed placeholder.
 */
#include "support/http_status.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

TEST(HttpStatus, NamesTheStatusWithItsReasonPhrase) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

}  // namespace
}  // namespace nuvari
