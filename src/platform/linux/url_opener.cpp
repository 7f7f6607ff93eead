#include "platform/url_opener.h"

#include <fstream>

#include <glib.h>

#include "support/test_config.h"

namespace nuvari {
namespace {

class XdgUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override {
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; the URL is one argument and
    // no shell ever sees it.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
      std::string message = error != nullptr ? error->message : "xdg-open failed";
      g_clear_error(&error);
      return fail(message);
    }
    return {};
  }
};

class RecordingUrlOpener final : public UrlOpener {
 public:
  explicit RecordingUrlOpener(std::filesystem::path file) : file_(std::move(file)) {}
  Result<void> open(const std::string& url) override {
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << url << '\n';
    if (!out) return fail("cannot record the URL in " + file_.string());
    return {};
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<UrlOpener> make_url_opener() {
  if (const auto& file = test_config().opened_urls_file) return std::make_unique<RecordingUrlOpener>(*file);
  return std::make_unique<XdgUrlOpener>();
}

}  // namespace nuvari
