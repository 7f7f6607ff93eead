/*
 * Checks the minisign reader against files made by the minisign command, which must be installed
 * for the suite to run. The suite setup creates two key pairs and four signatures of one package
 * in a shared temporary folder; the tests read these and derive damaged versions in memory, never
 * on disk. Verification takes the public key, the content, the signature text and the trusted
 * comment the caller expects, and each table row names the error it must give. Separate tests feed
 * the digest in pieces and parse the public key text.
 */
#include "application/update_service/minisign.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"
#include "support/base64.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;

const std::string kPackage = "the bytes of an update package\n";
// The trusted comment carries the version, so a signature is tied to one release as well as to the
// package bytes.
const std::string kComment = update_trusted_comment("1.2.3");

// Output is discarded, so the command line is the one clue when a call fails. The assertion leaves
// this helper alone; its caller carries on with the next command.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Keys and signatures made by the minisign tool itself, so the reader is checked against the real
// format rather than against our own idea of it.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "nuvari-minisign-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::ofstream(root_ / "package", std::ios::binary) << kPackage;
    // The -W option makes a key without a password, so that neither this nor the later signing
    // waits for input.
    run("minisign -G -W -p '" + path("key.pub") + "' -s '" + path("key.sec") + "'");
    run("minisign -G -W -p '" + path("other.pub") + "' -s '" + path("other.sec") + "'");
    sign("key.sec", "", kComment, "package.minisig");
    // The -l option asks for the legacy signature format, which signs the file itself instead of
    // its hash.
    sign("key.sec", "-l", kComment, "package.legacy");
    sign("other.sec", "", kComment, "package.other");
    // Same key and same package as the good signature, but an earlier version in the comment.
    sign("key.sec", "", update_trusted_comment("1.2.2"), "package.older");
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static std::string path(const std::string& name) { return (root_ / name).string(); }
  static void sign(const std::string& key, const std::string& flags, const std::string& comment,
                   const std::string& out) {
    // File names and the comment are put between single quotes for the shell, so they must not
    // contain one themselves.
    run("minisign -S " + flags + " -s '" + path(key) + "' -m '" + path("package") + "' -x '" + path(out) + "' -t '" +
        comment + "'");
  }
  // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
  // and an empty key returned.
  static MinisignPublicKey key() {
    auto parsed = parse_minisign_public_key(read_whole_file(root_ / "key.pub"));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(MinisignPublicKey{});
  }

  static fs::path root_;
};

fs::path MinisignTest::root_;

// The signature file with one of its lines replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Lines count from zero: untrusted comment, signature, trusted comment, global signature. Each
  // line is written back with a line end, so an unchanged index gives the original text.
  std::istringstream in(file);
  std::string result;
  std::string current;
  for (std::size_t i = 0; std::getline(in, current); ++i) result += (i == index ? line : current) + "\n";
  return result;
}

std::string line_of(const std::string& file, std::size_t index) {
  std::istringstream in(file);
  std::string current;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, current);
  return current;
}

// The base64 line with one bit of its decoded bytes flipped.
std::string flip_bit(const std::string& base64_line, std::size_t byte) {
  // The change is made on the decoded bytes, so the line stays valid base64 of the same length and
  // fails at the signature check, not while being read.
  std::string bytes = decode_base64(base64_line).value();
  bytes[byte] = static_cast<char>(bytes[byte] ^ 0x01);
  return encode_base64(bytes);
}

TEST_F(MinisignTest, VerificationTable) {
  const std::string good = read_whole_file(root_ / "package.minisig");
  std::string crlf;
  // Turns each line end into CR LF and leaves all other characters alone.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string flipped_package = kPackage;
  flipped_package[3] ^= 0x04;

  struct Case {
    const char* name;
    std::string content;
    std::string signature;
    std::string expected_comment;
    std::optional<std::string_view> error;
  };
  // Each damaged input is built to get past the earlier checks and fail at the one named. A
  // decoded signature line is a 2-byte tag, an 8-byte key id and 64 signature bytes, so byte 40
  // lies within the signature. Cutting the line to 60 characters leaves valid base64 of 45 bytes,
  // too few. In the edited comment case the expected comment is changed as well; the comparison
  // then agrees and the global signature has to catch it.
  const Case cases[] = {
      {"valid", kPackage, good, kComment, std::nullopt},
      {"CRLF line ends", kPackage, crlf, kComment, std::nullopt},
      {"no final line end", kPackage, good.substr(0, good.size() - 1), kComment, std::nullopt},
      {"a flipped bit in the package", flipped_package, good, kComment, kMinisignSignatureMismatch},
      {"a flipped bit in the signature", kPackage, with_line(good, 1, flip_bit(line_of(good, 1), 40)), kComment,
       kMinisignSignatureMismatch},
      {"legacy algorithm", kPackage, read_whole_file(root_ / "package.legacy"), kComment, kMinisignLegacyAlgorithm},
      {"wrong key id", kPackage, read_whole_file(root_ / "package.other"), kComment, kMinisignKeyIdMismatch},
      {"a key id edited to match", kPackage,
       with_line(read_whole_file(root_ / "package.other"), 1,
                 [&] {
                   // Copies bytes 2 to 9, the key id, from the good signature into the other key's
                   // signature. The id check then passes, and what remains is a signature the key
                   // did not make.
                   std::string other = decode_base64(line_of(read_whole_file(root_ / "package.other"), 1)).value();
                   std::string mine = decode_base64(line_of(good, 1)).value();
                   return encode_base64(other.replace(2, 8, mine.substr(2, 8)));
                 }()),
       kComment, kMinisignSignatureMismatch},
      {"edited trusted comment", kPackage, with_line(good, 2, "trusted comment: " + update_trusted_comment("9.9.9")),
       update_trusted_comment("9.9.9"), kMinisignSignatureMismatch},
      {"bad global signature", kPackage, with_line(good, 3, flip_bit(line_of(good, 3), 0)), kComment,
       kMinisignSignatureMismatch},
      {"an older signed package replayed", kPackage, read_whole_file(root_ / "package.older"), kComment,
       kMinisignCommentMismatch},
      {"truncated after the trusted comment", kPackage, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       kComment, kMinisignSignatureMalformed},
      {"truncated signature line", kPackage, with_line(good, 1, line_of(good, 1).substr(0, 60)), kComment,
       kMinisignSignatureMalformed},
      {"no trusted comment prefix", kPackage, with_line(good, 2, kComment), kComment, kMinisignSignatureMalformed},
      {"empty", kPackage, "", kComment, kMinisignSignatureMalformed},
  };
  const MinisignPublicKey public_key = key();
  for (const Case& c : cases) {
    Result<void> result = verify_minisign(public_key, c.content, c.signature, c.expected_comment);
    // No expected error means the row must verify. The others compare the error exactly, so a
    // failure for a different reason does not count.
    if (!c.error) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
  }
}

TEST_F(MinisignTest, DigestFedInPiecesEqualsTheWhole) {
  MinisignDigest digest;
  // Feeds 31 pieces of one byte; the result must satisfy a signature made over the whole file, so
  // the way the data is split has no influence.
  for (char c : kPackage) digest.update(std::string_view(&c, 1));
  EXPECT_TRUE(verify_minisign_digest(key(), digest.finish(), read_whole_file(root_ / "package.minisig"), kComment));
}

TEST(MinisignPublicKeyTest, ReadsOnlyTheSecondLineAndRefusesOtherShapes) {
  // A valid key line: "Ed", an 8-byte id and a 32-byte key.
  const std::string blob = "Ed" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string(32, '\x11');
  // The 42 bytes encode to 56 characters without padding. Cutting to 55 below therefore leaves an
  // incomplete group of four, while 41 bytes still encode properly and fail on length.
  const std::string line = encode_base64(blob);
  auto key = parse_minisign_public_key("untrusted comment: anything at all\n" + line + "\n");
  ASSERT_TRUE(key) << key.error();
  // The first and last bytes of the id, and the last of the key, show that both fields are cut at
  // the right offsets.
  EXPECT_EQ(key->key_id[0], 1);
  EXPECT_EQ(key->key_id[7], 8);
  EXPECT_EQ(key->key[31], 0x11);
  // CR LF after the comment and a missing final line end are both accepted.
  EXPECT_TRUE(parse_minisign_public_key("untrusted comment: x\r\n" + line));

  // The shapes differ, but all give the same error. The tag is case sensitive: "Ed" marks a key,
  // "ED" does not.
  const std::string bad[] = {
      line,                                                                      // no comment line
      "c\n" + encode_base64("ED" + blob.substr(2)) + "\n",                       // a signature's tag
      "c\n" + encode_base64(blob.substr(0, 41)) + "\n",                          // short
      "c\n" + line.substr(0, 55) + "\n",                                         // not base64
      "c\n" + line + "\nextra\n",                                                // a third line
      "",
  };
  for (const std::string& text : bad) {
    auto result = parse_minisign_public_key(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), kMinisignKeyInvalid);
  }
}

}  // namespace
}  // namespace nuvari
