// The HTTPS client against TLS servers on loopback whose certificates this test makes with
// the openssl command: a trusted one, one of an unknown authority, one for another host.
#include "base/http/client.h"

#include "base/sqlite/test_support.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tavermoss::base::http {
namespace {

using namespace std::chrono_literals;

// Runs a shell command with its output discarded and fails when it exits non-zero; the ASSERT
// returns only from run, so the caller goes on to its next command.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A certificate authority and leaf certificates signed by it.
struct Certificates {
  base::sqlite::testing::TempDir dir;

  Certificates() {
    const std::string d = dir.Path();
    for (const std::string ca : {"ca", "otherca"}) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + ca + " -keyout " +
          d + "/" + ca + ".key -out " + d + "/" + ca + ".pem");
    }
    leaf("loopback", "ca", "IP:127.0.0.1");
    leaf("unknown", "otherca", "IP:127.0.0.1");
    leaf("otherhost", "ca", "DNS:other.example");
  }

  // Creates the leaf's key and signing request, writes its subjectAltName to an extension file,
  // and signs it with the named authority; that name is what the client checks against the address
  // it dials.
  void leaf(const std::string& name, const std::string& ca, const std::string& san) {
    const std::string d = dir.Path();
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " + d + "/" +
        name + ".key -out " + d + "/" + name + ".csr");
    std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" + ca +
        ".key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
  }
  std::string path(const std::string& file) const { return dir / file; }
};

// One TLS server thread on a loopback port. Each connection gets the scripted answer; an
// empty answer means the server never answers (a stalled peer) and holds the connection
// until the server is stopped.
class TLSServer {
 public:
  // Binds loopback with port 0 so the kernel picks a free port, reads it back with getsockname,
  // then starts serving; a failed step is reported by EXPECT and construction goes on.
  TLSServer(const Certificates& certs, const std::string& leaf, std::string answer) : answer_(std::move(answer)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, certs.path(leaf + ".pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, certs.path(leaf + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ before shutting the listening socket makes serve's accept fail and its loop end,
  // and ends a stalled connection's wait; the join comes before SSL_CTX_free because serve uses
  // the context.
  ~TLSServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }

  // Dials the IP, which the loopback and unknown leaves name in their subjectAltName and the
  // otherhost leaf does not.
  std::string URL(const std::string& path = "/v1/thing") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string LastRequest() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // Handles one connection at a time: handshake, read until the blank line ending the request head
  // or until the peer stops, record what arrived, then answer and close. A failed handshake, as
  // when the client rejects the certificate, goes straight to freeing the connection.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          last_ = got;
        }
        // An empty script keeps the connection open and silent, checking stop_ every 10 ms until
        // the destructor sets it.
        if (answer_.empty()) {
          while (!stop_) std::this_thread::sleep_for(10ms);
        } else {
          SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::string answer_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test thread while serve reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string last_;
};

// Tests look for this credential in the bytes the server received and require that no error text
// contains it.
constexpr std::string_view kSecret = "sk_test_never_shown_anywhere_1234";

ClientRequest request(const std::string& url) {
  return ClientRequest{.Method = "GET", .URL = url, .Headers = {{"Authorization", "Bearer " + std::string(kSecret)}}};
}

class HTTPSClient : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE keeps a write to a closed peer from ending the test process; the certificates
  // are made once and shared by every test in the suite.
  static void SetUpTestSuite() {
    // The test servers write to peers that may already have hung up.
    std::signal(SIGPIPE, SIG_IGN);
    certs_ = new Certificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // Trusts only ca, the authority of the loopback and otherhost leaves.
  std::unique_ptr<Client> trusting() { return Client::New({.CAFile = certs_->path("ca.pem")}).value(); }
  static Certificates* certs_;
};
Certificates* HTTPSClient::certs_ = nullptr;

// A POST with a body must come back with status, body and a lowered header name, and the server
// must have seen the method, path and Authorization header as sent.
TEST_F(HTTPSClient, ReadsAnAnswerFromATrustedPeer) {
  TLSServer server(*certs_, "loopback",
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: "
                   "close\r\n\r\n{\"ok\":true}");
  auto client = trusting();
  auto req = request(server.URL());
  req.Method = "POST";
  req.Body = "a=1&b=2";
  auto got = client->Do(Context::Background().WithTimeout(5s), req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "{\"ok\":true}");
  EXPECT_EQ(got->Header("content-type"), "application/json");
  const std::string seen = server.LastRequest();
  EXPECT_TRUE(seen.starts_with("POST /v1/thing HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer " + std::string(kSecret)), std::string::npos);
}

// The plain-http case is refused before any connection, the other two fail in the handshake, and
// in none may the credential show in the error text.
TEST_F(HTTPSClient, RefusesPeersItCannotTrustAndPlainHTTP) {
  struct Case {
    std::string name;
    std::string leaf;
    std::string scheme;
  };
  const Case cases[] = {
      {"unknown authority", "unknown", "https"},
      {"certificate for another host", "otherhost", "https"},
      {"plain http", "loopback", "http"},
  };
  auto client = trusting();
  for (const auto& c : cases) {
    TLSServer server(*certs_, c.leaf, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    std::string url = server.URL();
    // Replacing the five characters of "https" with "http" keeps the rest of the address.
    if (c.scheme == "http") url.replace(0, 5, "http");
    auto got = client->Do(Context::Background().WithTimeout(5s), request(url));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrClientTransport) || got.error().Is(ErrClientInvalidRequest)) << c.name;
    EXPECT_EQ(got.error().Message().find(kSecret), std::string::npos) << c.name;
  }
}

// The 302 and its Location come back as the response because nothing is followed.
TEST_F(HTTPSClient, HandsBackARedirectWithoutFollowingIt) {
  TLSServer server(*certs_, "loopback",
                   "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\nConnection: "
                   "close\r\n\r\n");
  auto got = trusting()->Do(Context::Background().WithTimeout(5s), request(server.URL()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, 302);
  EXPECT_EQ(got->Header("location"), "https://127.0.0.1:1/elsewhere");
}

TEST_F(HTTPSClient, AStalledAnswerEndsAtTheDeadline) {
  TLSServer server(*certs_, "loopback", "");
  const auto start = std::chrono::steady_clock::now();
  auto got = trusting()->Do(Context::Background().WithTimeout(400ms), request(server.URL()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded)) << got.error().Message();
  EXPECT_LT(took, 3s);
}

// The 30 s deadline is far past the 2 s bound, so only the cancellation after 300 ms can end the
// call in time, and the error must be ErrCanceled.
TEST_F(HTTPSClient, ACancellationEndsTheCallAtOnce) {
  TLSServer server(*certs_, "loopback", "");
  auto [ctx, stop] = Context::Background().WithCancel();
  std::thread canceller([&stop = stop] {  // clang 14 captures no structured binding by name
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = trusting()->Do(ctx.WithTimeout(30s), request(server.URL()));
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Message();
  EXPECT_LT(took, 2s);
}

// Each of a PUT, a header value holding CRLF and an ftp address is refused in validation, before a
// handle is made.
TEST_F(HTTPSClient, RefusesMalformedRequestsBeforeSendingAnything) {
  auto client = trusting();
  ClientRequest put = request("https://127.0.0.1:1/");
  put.Method = "PUT";
  ClientRequest split = request("https://127.0.0.1:1/");
  split.Headers.emplace_back("X-Injected", "a\r\nEvil: b");
  for (const auto& r : {put, split, request("ftp://127.0.0.1/")}) {
    auto got = client->Do(Context::Background(), r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrClientInvalidRequest));
  }
}

// A 2048-byte body against a 1024-byte cap: the body callback refuses the chunk that would cross
// the cap, and Do reports the cap rather than curl's write error.
TEST_F(HTTPSClient, RefusesAnOversizedAnswer) {
  const std::string body(2048, 'x');
  TLSServer server(*certs_, "loopback", "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\nConnection: close\r\n\r\n" + body);
  auto client = Client::New({.CAFile = certs_->path("ca.pem"), .MaxResponseBytes = 1024}).value();
  auto got = client->Do(Context::Background().WithTimeout(5s), request(server.URL()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClientResponseTooLarge));
}

}  // namespace
}  // namespace tavermoss::base::http
