// What the load probes share: an IPv4 address from "HOST:PORT", a new connection to it with
// Nagle's delay off, as a browser's would be, and one request's exchange on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

inline std::optional<sockaddr_in> ParseAddress(const std::string& hostPort) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

// The connected socket, or -1.
inline int Connect(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the whole request; false when the connection fails first.
inline bool SendAll(int fd, std::string_view request) {
  for (std::size_t off = 0; off < request.size();) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one whole answer into buf, framed by its Content-Length (none: no body); the length
// of its head, or npos when the connection ends first.
inline std::size_t ReadAnswer(int fd, std::string& buf) {
  buf.clear();
  std::size_t head = std::string::npos;
  std::size_t need = std::string::npos;
  char chunk[65536];
  for (;;) {
    if (head == std::string::npos && (head = buf.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t at = buf.find("Content-Length: ");
      need = head + 4 + (at == std::string::npos || at > head ? 0 : std::strtoul(buf.c_str() + at + 16, nullptr, 10));
    }
    if (need != std::string::npos && buf.size() >= need) return head;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::string::npos;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace bench
