/*
 * Starts the application at login through a desktop entry in the user's autostart folder, and
 * reads, restores or removes that entry. Enabling builds the entry text and writes it by way of a
 * temporary file; restoring a saved entry takes the same path. The Exec line passes through two
 * layers of escaping, first per argument and then over the whole value. No state is cached: the
 * file is the truth, read again for each question.
 */
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "support/app_identity.h"

namespace nuvari {
namespace {

std::filesystem::path config_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is ignored and HOME decides; without HOME the result is /.config.
  if (config != nullptr && *config == '/') return config;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

// An argument needs quotes when it holds a reserved character of the Exec key (or is empty).
bool needs_quotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
}

std::string quote_argument(const std::string& arg) {
  std::string out;
  // '%' introduces field codes; a literal one is doubled, inside quotes as well.
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  // The percent sign alone asks for no quotes: 50% becomes 50%% bare, while "50% off" has a space
  // and becomes "50%% off" within quotes.
  if (!needs_quotes(arg)) return out;
  std::string quoted = "\"";
  for (char c : out) {
    // These four keep a special meaning inside double quotes, so each gets a backslash: a$b
    // becomes "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The general escape rule of string values applies on top of the Exec quoting.
std::string escape_string_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  // Text of nothing but blanks ends here; the subtraction below needs a real first position.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Whether an entry would start: `Hidden=true` or `X-GNOME-Autostart-enabled=false` in its
// [Desktop Entry] group switch it off, as the desktop's start-up settings write them.
bool entry_would_start(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim_blanks(text.substr(0, end));
    // A last line without a newline leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      // Any other group header turns this off again, so a Hidden key in an action's group has no
      // effect.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const auto key = trim_blanks(line.substr(0, equals));
    const auto value = trim_blanks(line.substr(equals + 1));
    // Keys and values must match exactly, case included. A commented line does not count, since
    // its key begins with the # sign.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
  }
  // Neither key is required: an entry that lacks both counts as one that starts.
  return true;
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path executable, std::vector<std::string> args)
      : executable_(std::move(executable)), args_(std::move(args)) {}

  Result<void> enable() override { return write_text(entry_text()); }

  Result<AutostartEntry> read_entry() override {
    std::ifstream in(entry_path(), std::ios::binary);
    if (!in) {
      std::error_code error;
      // A missing file is an answer, an empty entry, and not a failure. A file that exists but
      // won't open, or whose existence can't be determined, fails below.
      if (!std::filesystem::exists(entry_path(), error) && !error) return AutostartEntry{};
      return fail("cannot read " + entry_path().string());
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail("cannot read " + entry_path().string());
    return AutostartEntry{std::move(text)};
  }

  Result<void> write_entry(const AutostartEntry& entry) override {
    // Takes what read_entry gave: an empty entry means there was no file, so restoring it removes
    // the present one.
    return entry ? write_text(*entry) : disable();
  }

  Result<void> disable() override {
    // An entry that is already gone counts as removed, so disabling twice succeeds.
    if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
      return fail("cannot remove " + entry_path().string() + ": " + std::strerror(errno));
    }
    return {};
  }

  Result<bool> is_enabled() override {
    auto entry = read_entry();
    if (!entry) return fail(entry.error());
    // The first star opens the Result, the second the entry: no file means not enabled, before its
    // text is looked at.
    return *entry && entry_would_start(**entry);
  }

 private:
  Result<void> write_text(const std::string& text) {
    auto dir = entry_path().parent_path();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail("cannot create " + dir.string() + ": " + error.message());
    auto temporary = entry_path();
    // The temporary file lies in the same folder, so the rename below stays on one file system and
    // replaces the entry in one step; a reader sees the old text or the new, not half of it.
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
      // Closing flushes what is still buffered, so that a full disk shows in the stream's state
      // before the rename puts the file in place.
      out.close();
      if (!out) return fail("cannot write " + temporary.string());
    }
    ::chmod(temporary.c_str(), 0600);
    std::filesystem::rename(temporary, entry_path(), error);
    if (error) {
      std::filesystem::remove(temporary, error);
      return fail("cannot write " + entry_path().string() + ": " + error.message());
    }
    return {};
  }

  std::filesystem::path entry_path() const {
    return config_home() / "autostart" / (std::string(kAppIdentifier) + ".desktop");
  }

  std::string entry_text() const {
    std::vector<std::string> argv{executable_.string()};
    argv.insert(argv.end(), args_.begin(), args_.end());
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + std::string(kProductName) + "\n"
           "Comment=" + std::string(kProductName) + " desktop agent\n"
           "Exec=" + desktop_entry_exec(argv) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
  }

  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

}  // namespace

// Quoting has to come before the string escape, because a reader undoes them in the opposite
// order. One backslash in an argument becomes two by quoting and four in the file.
std::string desktop_entry_exec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const auto& arg : argv) {
    if (!exec.empty()) exec += ' ';
    exec += quote_argument(arg);
  }
  return escape_string_value(exec);
}

std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable, std::vector<std::string> args) {
  return std::make_unique<XdgAutostart>(std::move(executable), std::move(args));
}

}  // namespace nuvari
