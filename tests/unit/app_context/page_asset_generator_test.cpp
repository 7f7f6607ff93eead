/*
 * Runs the page asset generator as a separate program on a small built page and checks its exit
 * code, its messages and the source it writes. The fixture lays out a temporary dist folder with a
 * script, a stylesheet and an image; each test adds index.html, calls generate and reads the
 * result. A page made only of files is accepted, while inline code or a reference to an absent
 * file is refused.
 */
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nuvari {
namespace {

namespace fs = std::filesystem;

class PageAssetGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuvari-page-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string; afterwards
    // it holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "dist" / "assets");
    write("assets/app.js", "console.log(1);\n");
    // Refers to bg.svg, written next, so the stylesheet's own references resolve unless a test
    // replaces it.
    write("assets/app.css", "body { background: url(/assets/bg.svg); }\n");
    write("assets/bg.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    // Replaces an existing file, and the temporary stream closes at the end of the statement, so
    // the generator sees the whole text. The folder must already exist.
    std::ofstream(root_ / "dist" / relative, std::ios::binary) << text;
  }

  // Runs the generator; answers its exit code and leaves its messages in `errors`.
  int generate(std::string& errors) {
    auto log = root_ / "errors.txt";
    // The output and the log lie beside dist, not in it, so they do not become part of the next
    // run's input.
    std::string command = std::string(NUVARI_PAGE_ASSET_GENERATOR) + " --input '" + (root_ / "dist").string() +
                          "' --output '" + (root_ / "out.cpp").string() + "' --function page_assets 2>'" +
                          log.string() + "'";
    int status = std::system(command.c_str());
    std::ifstream in(log);
    errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // system answers a wait status, not an exit code; -1 marks a generator ended by a signal,
    // which neither expected code matches.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
};

std::string document(const std::string& head, const std::string& body = "<div id=\"root\"></div>") {
  return "<!doctype html><html lang=\"ja\"><head><meta charset=\"UTF-8\" />" + head + "</head><body>" + body +
         "</body></html>";
}

const std::string kGoodHead =
    "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script>"
    "<link rel=\"stylesheet\" crossorigin href=\"/assets/app.css\">";

TEST_F(PageAssetGeneratorTest, AcceptsAPageOfFilesOnly) {
  // A script inside an HTML comment is not code, and a link to another site is not a file to look
  // for.
  write("index.html", document(kGoodHead, "<!-- <script>not code</script> --><a href=\"https://a.example/\">x</a>"));
  std::string errors;
  EXPECT_EQ(generate(errors), 0) << errors;
  std::ifstream in(root_ / "out.cpp");
  std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(source.find("\"/index.html\""), std::string::npos);
  EXPECT_NE(source.find("\"/assets/app.js\""), std::string::npos);
  EXPECT_NE(source.find("'sha256-"), std::string::npos);
  EXPECT_NE(source.find("EmbeddedAssetSet page_assets()"), std::string::npos);
}

TEST_F(PageAssetGeneratorTest, RefusesInlineCodeAndMissingFiles) {
  struct Case {
    std::string name;
    std::string html;
    std::string message;
  };
  // Each page has a single fault, so the message can only come from that one; onerror, for
  // instance, sits on an image that exists.
  const std::vector<Case> cases = {
      {"inline script", document(kGoodHead + "<script>alert(1)</script>"), "inline script"},
      {"script with a body", document("<script src=\"/assets/app.js\">alert(1)</script>"), "inline script"},
      {"inline style element", document(kGoodHead + "<style>body{}</style>"), "inline <style>"},
      {"style attribute", document(kGoodHead, "<div style=\"color:red\"></div>"), "inline style attribute"},
      {"event handler", document(kGoodHead, "<img src=\"/assets/bg.svg\" onerror=\"x()\">"), "inline event handler"},
      {"missing script", document("<script type=\"module\" src=\"/assets/gone.js\"></script>"), "missing file: /assets/gone.js"},
      {"missing image", document(kGoodHead, "<img src=\"logos/gone.png?v=1\">"), "missing file: logos/gone.png?v=1"},
  };
  for (const auto& c : cases) {
    write("index.html", c.html);
    std::string errors;
    EXPECT_EQ(generate(errors), 1) << c.name;
    EXPECT_NE(errors.find(c.message), std::string::npos) << c.name << ": " << errors;
  }
  // The page is good again, so only the stylesheet can fail. Its message must name both the file
  // that refers and the missing one, here with the address in quotes.
  write("index.html", document(kGoodHead));
  write("assets/app.css", "body { background: url('/assets/none.svg'); }");
  std::string errors;
  EXPECT_EQ(generate(errors), 1);
  EXPECT_NE(errors.find("/assets/app.css refers to a missing file: /assets/none.svg"), std::string::npos) << errors;
}

}  // namespace
}  // namespace nuvari
