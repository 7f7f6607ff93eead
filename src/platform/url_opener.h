#pragma once

#include <memory>
#include <string>

#include "support/result.h"

namespace nuvari {

// Hands a URL to the desktop's default handler (the browser for web addresses).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Result<void> open(const std::string& url) = 0;
};

// xdg-open, started with the URL as its one argument (never through a shell); its exit status is
// waited for up to a short deadline (blocking: call it on the blocking pool) and a failure reported.
// Hooks builds whose test configuration names an opened-URLs file append the URL there instead.
std::unique_ptr<UrlOpener> make_url_opener();

}  // namespace nuvari
