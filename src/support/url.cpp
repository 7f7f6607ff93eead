/*
 * Parses absolute URLs into normalised parts with the WHATWG URL standard's state machine, and
 * writes them back as text. Url::parse runs a UrlParser, which cleans the input and steps over it
 * with a shared position, state and buffer. Scheme, credentials, host and path segments collect in
 * the buffer until their end is seen, while query and fragment go straight into the Url. The Url
 * methods join the stored parts without escaping again, and the loopback check relies on the host
 * form that parsing produced.
 */
#include "support/url.h"

#include <array>
#include <cstddef>

#include <idn2.h>

#include "support/form_encoding.h"

namespace nuvari {
namespace {

constexpr std::string_view kInvalidUrl = "invalid URL";

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 5> kSpecialSchemes{{
    {"ftp", 21},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special_scheme(std::string_view scheme) {
  for (const auto& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets of the standard, each a superset of the one before it.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Control characters, DEL and non-ASCII bytes are escaped in each set, so a non-ASCII UTF-8
  // character becomes one escape per byte. '%' is in no set, so escapes already in the input are
  // kept and not encoded twice.
  if (c < 0x20 || c > 0x7E) return true;
  auto among = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return among(" \"<>`");
    case EncodeSet::kQuery:
      return among(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return among(" \"#<>'");
    case EncodeSet::kPath:
      return among(" \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return among(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (in_encode_set(byte, set)) {
    append_percent_encoded(out, byte);
  } else {
    out += c;
  }
}

bool is_forbidden_host_code_point(char c) {
  // The explicit length is needed because the list starts with a NUL, where a plain C string would
  // end.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// Returns at least one part, so callers may use back(): empty text gives one empty part, and "a."
// gives "a" and "". The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// One part of a dotted IPv4 address in decimal, octal (leading 0) or hexadecimal (leading 0x).
// Values saturate above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and so counts as 0.
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next multiplication by at most 16 from overflowing 64
    // bits, however long the input is.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n numbers the last may span 5 - n bytes: four numbers limit it to 255, a single one to
  // 2^32 - 1. Clamped values fail here too.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  auto at = [&](std::size_t index) { return index < input.size() ? input[index] : '\0'; };
  const auto end = input.size();
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    // The "::" takes one index itself, and compress remembers the index after it, where the pieces
    // to its right begin.
    compress = ++piece;
  }
  while (i < end) {
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < end && is_ascii_hex_digit(input[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // A dotted IPv4 tail needs a digit before the dot and two free pieces, so it can start no
      // later than piece 6. Its digits were read as hexadecimal and are read again as decimal.
      if (length == 0 || piece > 6) return std::nullopt;
      i -= length;
      int numbers_seen = 0;
      while (i < end) {
        if (numbers_seen > 0) {
          if (input[i] != '.' || numbers_seen >= 4) return std::nullopt;
          ++i;
        }
        if (!is_ascii_digit(at(i))) return std::nullopt;
        std::optional<unsigned> ipv4_piece;
        while (is_ascii_digit(at(i))) {
          const auto digit = static_cast<unsigned>(input[i] - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            // A second digit after a 0 means a leading zero, which is refused here, unlike in a
            // plain IPv4 host.
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers share a piece: 192.168 gives 192 * 256 + 168 = 0xC0A8. The index
        // moves on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i == end) return std::nullopt;
    } else if (i < end) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after the "::" to the end, last one first. For "1::2" the array starts 1,
    // 0, 2 and compress is 2, so one swap exchanges index 2 with index 7 and leaves the zeros in
    // between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison below leaves a lone zero uncompressed and keeps the
  // first of equally long runs.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > longest) {
      longest = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // After an earlier piece its own ':' is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      i += longest - 1;
      continue;
    }
    std::string piece;
    for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), kHex[value & 0xF]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The standard's domain to ASCII (UTS #46, non-transitional, without the STD3 rules) for a domain
// with non-ASCII characters or a punycode label; an ASCII domain otherwise only loses its upper
// case, which the caller has done.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // The C string would end at a NUL, but parse_host has already refused domains that contain one.
  // The library allocates the result, so it is copied and then released with idn2_free.
  char* ascii = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::string out(ascii);
  idn2_free(ascii);
  if (out.empty()) return std::nullopt;
  return out;
}

// For schemes that are not special: no percent-decoding, no lower case and no IPv4 reading, only
// escapes for control and non-ASCII bytes. The host may be empty.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    append_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  if (!special) return parse_opaque_host(input);
  // Decoding comes first, so that the checks below see an escaped forbidden character in its plain
  // form.
  std::string domain = percent_decode(input);
  bool plain_ascii = true;
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      plain_ascii = false;
      continue;
    }
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
    c = to_ascii_lower(c);
  }
  for (auto label : split(domain, '.')) {
    // The loop above has lowered the case, so "XN--" is found as well. Such labels go through the
    // IDNA library even if the domain is pure ASCII.
    if (label.substr(0, 4) == "xn--") plain_ascii = false;
  }
  if (!plain_ascii) {
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    domain = std::move(*ascii);
    // The mapping can turn non-ASCII characters into forbidden ASCII ones, so the result is
    // checked again.
    for (char c : domain) {
      if (is_forbidden_domain_code_point(c)) return std::nullopt;
    }
  }
  // A numeric ending commits the host to being an IPv4 address: if that fails, the URL is invalid
  // and there is no fallback to a domain.
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot_segment(std::string_view segment) {
  if (segment.size() != 2 && segment.size() != 4 && segment.size() != 6) return false;
  std::string lowered;
  for (char c : segment) lowered += to_ascii_lower(c);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

}  // namespace

// The standard's basic URL parser without a base URL and without state override: a state machine
// that walks the input once, one code unit (here: one UTF-8 byte) at a time.
class UrlParser {
 public:
  explicit UrlParser(std::string_view raw) : input_(preprocess(raw)) {}

  Result<Url> run() {
    while (true) {
      if (!step()) return fail(std::string(kInvalidUrl));
      if (pointer_ >= input_.size()) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kPathOrAuthority,
    kAuthority,
    kHost,
    kPort,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // A real NUL byte in the input looks the same, so code that must tell them apart asks at_end().
  static constexpr char kEof = '\0';

  static std::string preprocess(std::string_view raw) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
    std::string out;
    for (char c : raw) {
      // Tabs and line breaks go everywhere, not just at the ends, so "ht\ntp:" reads as "http:".
      if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
  }

  bool at_end() const { return pointer_ >= input_.size(); }
  char current() const { return at_end() ? kEof : input_[pointer_]; }
  bool remaining_starts_with(char c) const { return pointer_ + 1 < input_.size() && input_[pointer_ + 1] == c; }
  bool special() const { return special_scheme_; }
  bool is_slash(char c) const { return c == '/' || (special() && c == '\\'); }
  // Whether the current position ends a host, a port or an authority.
  bool at_component_end() const {
    const char c = current();
    return at_end() || is_slash(c) || c == '?' || c == '#';
  }
  // Makes the main loop process the current code unit again in the new state.
  void reprocess() { --pointer_; }

  bool step() {
    const char c = current();
    switch (state_) {
      case State::kSchemeStart:
        if (at_end() || !is_ascii_alpha(c)) return false;
        buffer_ += to_ascii_lower(c);
        state_ = State::kScheme;
        return true;
      case State::kScheme:
        return scheme(c);
      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          // Skips the second slash. If the slashes are missing, as in "http:h", the next state
          // takes over on this same character and the URL is still accepted.
          ++pointer_;
        } else {
          reprocess();
        }
        return true;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          reprocess();
        }
        return true;
      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          reprocess();
        }
        return true;
      case State::kAuthority:
        return authority(c);
      case State::kHost:
        return host(c);
      case State::kPort:
        return port(c);
      case State::kPathStart:
        path_start(c);
        return true;
      case State::kPath:
        path(c);
        return true;
      case State::kOpaquePath:
        opaque_path(c);
        return true;
      case State::kQuery:
        if (c == '#') {
          url_.fragment_ = "";
          state_ = State::kFragment;
        } else if (!at_end()) {
          // query_ was set to "" on entering this state, so the dereference is valid and a bare
          // "?" stays distinct from no query at all.
          append_encoded(*url_.query_, c, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        return true;
      case State::kFragment:
        if (!at_end()) append_encoded(*url_.fragment_, c, EncodeSet::kFragment);
        return true;
    }
    return false;
  }

  bool scheme(char c) {
    if (!at_end() && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
      buffer_ += to_ascii_lower(c);
      return true;
    }
    // Without a base URL, text that does not start with "scheme:" is no URL.
    if (c != ':') return false;
    if (buffer_ == "file") return false;
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    const SpecialScheme* scheme = find_special_scheme(url_.scheme_);
    special_scheme_ = scheme != nullptr;
    default_port_ = scheme != nullptr ? scheme->default_port : std::nullopt;
    if (special()) {
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining_starts_with('/')) {
      state_ = State::kPathOrAuthority;
      ++pointer_;
    } else {
      url_.opaque_path_ = "";
      state_ = State::kOpaquePath;
    }
    return true;
  }

  // Text is buffered because only a later '@' shows whether it was credentials or already the
  // host.
  bool authority(char c) {
    if (c == '@') {
      // The earlier '@' turns out to belong to the credentials and is put back escaped: "a@b@h"
      // has the user name "a%40b" and the host "h".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        // Only the first ':' separates name from password; later ones are encoded into the
        // password.
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, EncodeSet::kUserinfo);
      }
      buffer_.clear();
      return true;
    }
    if (at_component_end()) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // Goes back to read the buffered text again as host and port. The extra 1 offsets the
      // increment in run: if "h" ends at position 12, pointer_ becomes 10 and the next step starts
      // at 11.
      pointer_ -= buffer_.size() + 1;
      buffer_.clear();
      state_ = State::kHost;
      return true;
    }
    buffer_ += c;
    return true;
  }

  bool host(char c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return false;
      if (!take_host()) return false;
      state_ = State::kPort;
      return true;
    }
    if (at_component_end()) {
      reprocess();
      if (special() && buffer_.empty()) return false;
      if (!take_host()) return false;
      state_ = State::kPathStart;
      return true;
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += c;
    return true;
  }

  bool take_host() {
    auto parsed = parse_host(buffer_, special());
    if (!parsed) return false;
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    return true;
  }

  bool port(char c) {
    if (is_ascii_digit(c) && !at_end()) {
      port_value_ = port_value_ * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value can't overflow however many digits follow.
      if (port_value_ > 65535) return false;
      buffer_ += c;
      return true;
    }
    if (!at_component_end()) return false;
    if (!buffer_.empty()) {
      const auto value = static_cast<std::uint16_t>(port_value_);
      if (default_port_ != value) url_.port_ = value;
      buffer_.clear();
    }
    state_ = State::kPathStart;
    reprocess();
    return true;
  }

  void path_start(char c) {
    if (special()) {
      state_ = State::kPath;
      if (!is_slash(c)) reprocess();
    } else if (c == '?') {
      url_.query_ = "";
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    } else if (!at_end()) {
      state_ = State::kPath;
      if (c != '/') reprocess();
    }
  }

  void path(char c) {
    if (!(at_end() || is_slash(c) || c == '?' || c == '#')) {
      append_encoded(buffer_, c, EncodeSet::kPath);
      return;
    }
    const bool ends_with_slash = is_slash(c);
    // If a slash follows, the next segment comes by itself. Otherwise the dot segment was the last
    // one, and an empty segment keeps the final slash: "/a/b/.." becomes "/a/". A ".." with
    // nothing to remove is ignored.
    if (is_double_dot_segment(buffer_)) {
      if (!url_.path_.empty()) url_.path_.pop_back();
      if (!ends_with_slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      if (!ends_with_slash) url_.path_.emplace_back();
    } else {
      url_.path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query_ = "";
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    }
  }

  void opaque_path(char c) {
    if (c == '?') {
      url_.query_ = "";
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::kFragment;
    } else if (!at_end()) {
      append_encoded(*url_.opaque_path_, c, EncodeSet::kC0Control);
    }
  }

  std::string input_;
  std::size_t pointer_ = 0;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  Url url_;
  bool special_scheme_ = false;
  // The scheme's own port, which the URL then leaves out (none for a scheme that is not special).
  std::optional<std::uint16_t> default_port_;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
  std::uint32_t port_value_ = 0;
};

Result<Url> Url::parse(std::string_view input) { return UrlParser(input).run(); }

bool Url::is_special() const { return find_special_scheme(scheme_) != nullptr; }

// Each segment brings its own leading slash, so one empty segment gives "/" and an empty path
// gives "".
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Keeps "scheme:/.//p" from reading back as a URL whose host is "p".
    out += "/.";
  }
  out += pathname();
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  return out;
}

// Other schemes, and URLs without a host, give the string "null". A port appears only if it is not
// the scheme's default, since the parser drops that one.
std::string Url::origin() const {
  if (!is_special() || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ':' + std::to_string(*port_);
  return out;
}

// Keeps at most count leading segments: "/a/b" cut to 1 gives "/a". A special URL cut to 0 gets
// one empty segment back, so its path stays "/". An opaque path has no segments and is left alone.
void Url::truncate_path(std::size_t count) {
  if (opaque_path_) return;
  if (count < path_.size()) path_.resize(count);
  if (path_.empty() && is_special()) path_.emplace_back();
}

namespace {

// The parser has already normalised a special URL's host: an IPv4 address as four decimal numbers
// (a host whose last label is numeric is an address or no URL at all), IPv6 bracketed and
// compressed. So "127.0.0.1.example" stays a domain.
bool is_loopback_ipv4(std::string_view host) {
  const auto labels = split(host, '.');
  if (labels.size() != 4 || labels[0] != "127") return false;
  for (const auto label : labels) {
    if (label.empty() || label.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool is_https_or_loopback_http(const Url& url) {
  if (url.scheme() == "https") return true;
  if (url.scheme() != "http" || !url.host()) return false;
  const auto& host = *url.host();
  return host == "[::1]" || is_loopback_ipv4(host);
}

}  // namespace nuvari
