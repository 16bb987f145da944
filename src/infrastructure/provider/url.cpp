/*
 * Turns text into a normalised Url, writes a Url back as text, and resolves relative references
 * against one. parse_url cuts the cleaned input from left to right into scheme, credentials, host,
 * port and tail; the host helpers may reject or rewrite their piece, the path helper only
 * rewrites. A host takes one of three routes: bracketed IPv6, IPv4 when its last label looks
 * numeric, or an ASCII domain produced by ICU. Failure travels up as nullopt, so a caller gets a
 * complete Url or none. Nothing is kept between calls.
 */
#include "infrastructure/provider/url.h"

#include <unicode/uidna.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace quorlen::provider {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The result is -1 for a character that is no hex digit; callers must test for that before using
// the value in arithmetic.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Keep this list in step with is_special: a scheme accepted there but absent here would have no
// default, so parse_url would store even its usual port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// Percent-encode sets of the standard, as predicates on one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Covers the separators "/", ":" and "@", so credentials holding them survive serialize without
// being read as the end of the user name or the start of the host.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

template <typename Pred>
std::string percent_encode(std::string_view text, Pred pred) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes of 0x80 and above compare as large values and
  // index kHex correctly. "%" is in none of the sets above, so an escape already in the text
  // passes through instead of being encoded twice.
  for (unsigned char c : text) {
    if (pred(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is no error: its "%" is copied as it stands. The size test
    // comes first because it guards the two reads after it.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// "%" is refused because parse_host decodes once only: "%2541" becomes "%41", and the "%" left
// over fails here.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || (c >= 0x01 && c <= 0x1F) || c == '%' || c == 0x7F;
}

// UTS #46 ToASCII with the standard's options: CheckHyphens false, CheckBidi true,
// CheckJoiners true, UseSTD3ASCIIRules false, nontransitional, no DNS length check.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The deleter closes the ICU handle on each return path below.
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU reports the length it needs, so a second call with a buffer of that size
  // suffices. Status must be cleared first, since ICU functions return at once when handed a
  // failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // ICU puts faults of the name itself in info.errors, not in status, so both need checking. The
  // masked bits are the length, hyphen and empty-label complaints, which lets names such as
  // "example.com." through.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  if (out.empty()) return std::nullopt;
  return out;
}

// The IPv4 number parser: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero. A lone "0" has one
  // character, so it keeps radix 10.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capping at 2^40 - 1 keeps the next multiplication within 64 bits, while the value stays
    // above the largest limit parse_ipv4 applies, 2^32.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // stays "too large"
  }
  return value;
}

// The result has at least one part, even for empty text, so callers may use back() without a
// check. The parts are views and must not outlive the text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  // A single trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even when they form no valid number: "09" fails as octal, yet must go
  // to parse_ipv4 and be refused there rather than pass as a domain.
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave. With "0x7f.1" there are two
  // numbers, so the limit is 2^24 and the sum is 127 * 2^24 + 1, written as 127.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((ipv4 >> shift) & 0xFF);
  }
  return out;
}

// The IPv6 parser: eight 16-bit pieces, one "::" at most, an IPv4 tail in the
// last two pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reading past the end gives a zero character, so the look-ahead below needs no bounds test of
  // its own.
  auto at = [&](size_t i) { return i < input.size() ? input[i] : '\0'; };
  const size_t n = input.size();
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // compress holds the index of the piece after the gap, and the gap itself takes one piece. The
    // shift after the loop depends on this.
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    // The colon ending a piece is consumed further down, so a colon met here is the second of a
    // "::".
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    size_t length = 0;
    // At most four digits are taken; a fifth is neither ":" nor "." and fails below, as in
    // "12345::".
    while (length < 4 && p < n && hex_value(input[p]) >= 0) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (p < n && input[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number, so the position goes
      // back to read them again.
      p -= length;
      // The dotted tail needs two free pieces, so it may start no later than piece 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_digit(input[p])) return std::nullopt;
        std::optional<std::uint32_t> ipv4_piece;
        while (p < n && is_digit(input[p])) {
          std::uint32_t number = static_cast<std::uint32_t>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A number that starts with 0 may have no further digit, so "04" is refused while "0"
            // is accepted.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: 192 then 168 gives 192 * 256 + 168 = 0xC0A8. The
        // piece index therefore advances only after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < n && input[p] == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails, while "1::" goes on to the
      // gap branch.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after the gap to the end, leaving zeros between. For "::1", compress is
  // 1 and piece is 2, so one swap carries the 1 from index 1 to index 7.
  if (compress) {
    size_t swaps = piece - *compress;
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

// Lower-case hex pieces; the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::optional<size_t> compress;
  // Starting at 1 means a lone zero piece is never shortened, and the strict comparison below
  // keeps the earlier of two equal runs.
  size_t longest = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > longest) {
      longest = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so a second completes "::"; at index
      // 0 both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Decoding comes before the ASCII conversion, so "ex%41mple.com" and "example.com" yield the
  // same host.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::string ascii_lower(std::string_view s) {
  std::string out;
  for (char c : s) out += lower(c);
  return out;
}

// The encoded spelling counts as a dot too, so escaping cannot carry a dot segment past
// parse_path.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path parsing for special URLs: "/" and "\" separate, "." and ".." are applied.
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  std::string buffer;
  size_t i = (!input.empty() && (input[0] == '/' || input[0] == '\\')) ? 1 : 0;
  while (true) {
    bool at_end = i >= input.size();
    if (at_end || input[i] == '/' || input[i] == '\\') {
      // At the end of the input a dot segment still leaves an empty one behind, which keeps the
      // final slash: "/a/b/.." becomes "/a/". With no segments left, ".." has no effect.
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.push_back("");
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.push_back("");
      } else {
        segments.push_back(percent_encode(buffer, in_path_set));
      }
      buffer.clear();
      if (at_end) break;
    } else {
      buffer += input[i];
    }
    ++i;
  }
  std::string path;
  for (auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string Url::serialize() const {
  std::string out = scheme + "://";
  // A password without a user name is still written, as ":password@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  // An empty but present query keeps its "?", and the fragment below its "#", so these URLs stay
  // distinct from ones without them.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  // Strip leading and trailing C0 controls and spaces, then every tab and newline.
  size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  // An owned copy, because the string views taken below point into it; it must not change after
  // this loop.
  std::string input;
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  size_t pos = 0;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  while (pos < input.size() && (is_alpha(input[pos]) || is_digit(input[pos]) || input[pos] == '+' ||
                                input[pos] == '-' || input[pos] == '.')) {
    url.scheme += lower(input[pos]);
    ++pos;
  }
  if (pos >= input.size() || input[pos] != ':') return std::nullopt;
  ++pos;
  // Input without "//" can reach this test too: "localhost:8080" reads as scheme "localhost" and
  // is refused.
  if (!is_special(url.scheme)) return std::nullopt;

  // Special authority: any run of "/" or "\" is skipped.
  while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;
  size_t authority_end = pos;
  while (authority_end < input.size() && input[authority_end] != '/' &&
         input[authority_end] != '\\' && input[authority_end] != '?' &&
         input[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = std::string_view(input).substr(pos, authority_end - pos);
  // The last "@" ends the credentials, so in "a@b@host" the user name is "a@b", stored as "a%40b".
  // Within them the first ":" splits, and later ones belong to the password.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
    }
    authority = authority.substr(at + 1);
  }
  // Host and port: the port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // The scan stops at the first colon outside brackets; the colons of an IPv6 address are
    // skipped. A second colon outside them ends up in port_text and fails the digit test.
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit also keeps value from overflowing, however long the port text is.
      if (value > 65535) return std::nullopt;
    }
    // The comparison is numeric, so "0443" on https equals the default and port stays absent.
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }

  std::string_view rest = std::string_view(input).substr(authority_end);
  // The fragment must be cut before the query is sought, because a "?" after "#" belongs to the
  // fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), in_special_query_set);
    rest = rest.substr(0, question);
  }
  url.path = parse_path(rest);
  return url;
}

namespace {

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string input) {
  std::string output;
  // Each round shortens input, so the loop ends. For "/a/../b", "/a" moves to output, "/../b"
  // becomes "/b" and takes "/a" off again, and the result is "/b".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Dropping three characters keeps the slash that starts the next segment. When output is
      // already empty the erase does nothing, so surplus ".." cannot climb above the root.
      input = input == "/.." ? "/" : input.substr(3);
      size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

}  // namespace

Url resolve_reference(const Url& base, std::string_view reference) {
  // Starting from a copy keeps the base's scheme, credentials, host and port; nothing in the
  // reference can change them. Its parts are taken as written, without percent-encoding.
  Url out = base;
  out.query.reset();
  out.fragment.reset();
  std::string_view ref = reference;
  size_t hash = ref.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  size_t question = ref.find('?');
  if (question != std::string_view::npos) {
    out.query = std::string(ref.substr(question + 1));
    ref = ref.substr(0, question);
  }
  if (ref.empty()) {
    out.path = base.path;
    // A reference with no path keeps the base's query, unless it brings its own "?", even an empty
    // one.
    if (question == std::string_view::npos) out.query = base.query;
    return out;
  }
  std::string merged;
  if (ref.front() == '/') {
    merged = std::string(ref);
  } else {
    // The base path is kept up to its last slash, so "c" against "/a/b" gives "/a/c".
    size_t last = base.path.rfind('/');
    merged = (last == std::string::npos ? std::string("/") : base.path.substr(0, last + 1)) +
             std::string(ref);
  }
  out.path = remove_dot_segments(merged);
  if (out.path.empty()) out.path = "/";
  return out;
}

}  // namespace quorlen::provider
