#include "platform/shell/peer_uid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace quorlen::shell {

namespace {

// The next blank-separated word of text from at, which it passes.
std::string_view next_word(std::string_view text, size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  const size_t start = at;
  while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
  return text.substr(start, at - start);
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "0100007F:1F90": the address as the kernel's word, printed in hex, and the port.
bool same_endpoint(std::string_view word, const sockaddr_in& endpoint) {
  const size_t colon = word.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  return parse_number(word.substr(0, colon), address, 16) &&
         parse_number(word.substr(colon + 1), port, 16) && address == endpoint.sin_addr.s_addr &&
         port == ntohs(endpoint.sin_port);
}

}  // namespace

std::optional<uid_t> socket_owner_in_table(std::string_view table, const sockaddr_in& peer,
                                           const sockaddr_in& server) {
  size_t line_start = 0;
  while (line_start < table.size()) {
    size_t line_end = table.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = table.size();
    const std::string_view line = table.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    size_t at = 0;
    next_word(line, at);
    if (!same_endpoint(next_word(line, at), peer)) continue;
    if (!same_endpoint(next_word(line, at), server)) continue;
    // A connection that is open, or closed only by its peer: the rows of a closed one
    // (TIME_WAIT and the like) name no user, and its pair of ports may be in use again.
    const std::string_view state = next_word(line, at);
    if (state != "01" && state != "08") continue;
    for (int skip = 0; skip < 3; ++skip) next_word(line, at);
    uid_t uid = 0;
    if (parse_number(next_word(line, at), uid, 10)) return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& server) {
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string table;
  char buffer[16 * 1024];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) table.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return socket_owner_in_table(table, peer, server);
}

}  // namespace quorlen::shell
