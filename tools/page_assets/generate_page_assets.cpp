// Build-time generator: turns the page's build output folder into one C++ source of brotli
// streams keyed by path, with the SHA-256 hash sources of its scripts for the content security
// policy. It refuses a page whose HTML holds an inline script or style, or refers to a file the
// folder lacks, since the policy would block the one and the asset table could not serve the other.
//
// usage: generate_page_assets --input DIR --output FILE --function NAME

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path input;
  fs::path output;
  std::string function;
};

struct PageFile {
  std::string key;
  std::string bytes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A reference the page itself must serve: not an absolute URL, protocol-relative or fragment.
bool is_local_reference(const std::string& ref) {
  if (ref.empty() || ref.starts_with('#') || ref.starts_with("//")) return false;
  auto colon = ref.find(':');
  auto slash = ref.find('/');
  return colon == std::string::npos || (slash != std::string::npos && slash < colon);
}

std::string strip_query(std::string ref) {
  auto cut = ref.find_first_of("?#");
  if (cut != std::string::npos) ref.resize(cut);
  return ref;
}

class PageChecker {
 public:
  explicit PageChecker(fs::path root) : root_(std::move(root)) {}

  void check_reference(const std::string& document, const std::string& ref) {
    if (!is_local_reference(ref)) return;
    auto target_ref = strip_query(ref);
    if (target_ref.empty()) return;
    fs::path target = target_ref.starts_with('/') ? root_ / target_ref.substr(1)
                                                   : root_ / fs::path(document.substr(1)).parent_path() / target_ref;
    if (!fs::is_regular_file(target)) errors.push_back(document + " refers to a missing file: " + ref);
  }

  // A small HTML tag scanner: enough to find script and style elements and their attributes.
  void check_html(const std::string& key, const std::string& text) {
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string::npos) {
      if (text.compare(pos, 4, "<!--") == 0) {
        auto end = text.find("-->", pos);
        pos = end == std::string::npos ? text.size() : end + 3;
        continue;
      }
      std::size_t cursor = pos + 1;
      std::string name;
      while (cursor < text.size() && (std::isalnum(static_cast<unsigned char>(text[cursor])) || text[cursor] == '-')) {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(text[cursor++])));
      }
      if (name.empty()) {
        pos = cursor;
        continue;
      }
      auto attributes = read_attributes(text, cursor);
      pos = cursor;
      for (const auto& [attribute, value] : attributes) {
        if (attribute == "style") errors.push_back(key + " has an inline style attribute on <" + name + ">");
        if (attribute.starts_with("on")) errors.push_back(key + " has an inline event handler " + attribute);
        if (attribute == "src" || attribute == "href") check_reference(key, value);
      }
      if (name == "style") errors.push_back(key + " has an inline <style> element");
      if (name == "script") {
        auto close = lower(text).find("</script", pos);
        auto body = text.substr(pos, close == std::string::npos ? std::string::npos : close - pos);
        bool blank = std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
        if (!attributes.contains("src") || !blank) errors.push_back(key + " has an inline script");
      }
    }
  }

  void check_css(const std::string& key, const std::string& text) {
    for (std::size_t pos = 0; (pos = text.find("url(", pos)) != std::string::npos;) {
      auto end = text.find(')', pos);
      if (end == std::string::npos) break;
      auto ref = text.substr(pos + 4, end - pos - 4);
      ref.erase(0, ref.find_first_not_of(" \t\"'"));
      ref.erase(ref.find_last_not_of(" \t\"'") + 1);
      if (!ref.starts_with("data:")) check_reference(key, ref);
      pos = end;
    }
  }

  std::vector<std::string> errors;

 private:
  static std::map<std::string, std::string> read_attributes(const std::string& text, std::size_t& cursor) {
    std::map<std::string, std::string> attributes;
    while (cursor < text.size() && text[cursor] != '>') {
      if (std::isspace(static_cast<unsigned char>(text[cursor])) || text[cursor] == '/') {
        ++cursor;
        continue;
      }
      std::string name;
      while (cursor < text.size() && !std::isspace(static_cast<unsigned char>(text[cursor])) && text[cursor] != '=' &&
             text[cursor] != '>' && text[cursor] != '/') {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(text[cursor++])));
      }
      std::string value;
      if (cursor < text.size() && text[cursor] == '=') {
        ++cursor;
        if (cursor < text.size() && (text[cursor] == '"' || text[cursor] == '\'')) {
          char quote = text[cursor++];
          auto end = text.find(quote, cursor);
          if (end == std::string::npos) end = text.size();
          value = text.substr(cursor, end - cursor);
          cursor = std::min(end + 1, text.size());
        } else {
          while (cursor < text.size() && !std::isspace(static_cast<unsigned char>(text[cursor])) && text[cursor] != '>') {
            value += text[cursor++];
          }
        }
      }
      if (!name.empty()) attributes[name] = value;
    }
    if (cursor < text.size()) ++cursor;
    return attributes;
  }

  fs::path root_;
};

std::optional<std::string> compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--input") {
      options.input = argv[i + 1];
    } else if (flag == "--output") {
      options.output = argv[i + 1];
    } else if (flag == "--function") {
      options.function = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (options.input.empty() || options.output.empty() || options.function.empty()) return std::nullopt;
  return options;
}

std::vector<PageFile> read_page(const fs::path& root) {
  std::vector<PageFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files.push_back({"/" + fs::relative(entry.path(), root).generic_string(), read_file(entry.path())});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return files;
}

std::string generate(const Options& options, const std::vector<PageFile>& files) {
  std::ostringstream out;
  out << "// Generated by generate_page_assets from the page's build output. Do not edit.\n"
      << "#include \"platform/core/embedded_assets.h\"\n\nnamespace {\n\n";
  std::vector<std::string> script_hashes;
  std::vector<std::string> documents;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    auto stream = compress(file.bytes);
    if (!stream) throw std::runtime_error("brotli failed on " + file.key);
    out << "alignas(16) constexpr std::uint8_t kAsset" << i << "[] = {";
    for (std::size_t b = 0; b < stream->size(); ++b) {
      if (b % 24 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(static_cast<std::uint8_t>((*stream)[b])) << ',';
    }
    out << "\n};\n";
    if (file.key.ends_with(".js")) script_hashes.push_back(sha256_source(file.bytes));
    if (file.key.ends_with(".html")) documents.push_back(file.key);
  }
  out << "\nconstexpr nuvari::EmbeddedAsset kTable[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_string(files[i].key) << ", kAsset" << i << ", " << files[i].bytes.size() << "},\n";
  }
  out << "};\n\n}  // namespace\n\nnamespace nuvari {\n\nEmbeddedAssetSet " << options.function << "() {\n"
      << "  std::vector<CspHashSource> global{\n";
  for (const auto& hash : script_hashes) out << "      {CspHashKind::kScript, " << cpp_string(hash) << "},\n";
  out << "  };\n  std::map<std::string, std::vector<CspHashSource>, std::less<>> documents{\n";
  for (const auto& document : documents) out << "      {" << cpp_string(document) << ", {}},\n";
  out << "  };\n  return EmbeddedAssetSet(kTable, std::move(global), std::move(documents));\n}\n\n}  // namespace nuvari\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: generate_page_assets --input DIR --output FILE --function NAME\n");
    return 2;
  }
  try {
    if (!fs::is_regular_file(options->input / "index.html")) {
      std::fprintf(stderr, "generate_page_assets: %s has no index.html\n", options->input.c_str());
      return 1;
    }
    auto files = read_page(options->input);
    PageChecker checker(options->input);
    for (const auto& file : files) {
      if (file.key.ends_with(".html")) checker.check_html(file.key, file.bytes);
      if (file.key.ends_with(".css")) checker.check_css(file.key, file.bytes);
    }
    if (!checker.errors.empty()) {
      for (const auto& error : checker.errors) std::fprintf(stderr, "generate_page_assets: %s\n", error.c_str());
      return 1;
    }
    auto source = generate(*options, files);
    auto temporary = options->output;
    temporary += ".tmp";
    std::ofstream(temporary, std::ios::binary) << source;
    fs::rename(temporary, options->output);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "generate_page_assets: %s\n", error.what());
    return 1;
  }
  return 0;
}
