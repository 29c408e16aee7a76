// Tests' handle on the Stripe stand-in (standin.py): a throwaway certificate authority and
// loopback certificate made with the openssl command, the stand-in started on a free port,
// and its control endpoints. Header-only, for the gateway's tests and the end-to-end tests.
#pragma once

#include "base/context/context.h"
#include "base/http/client.h"
#include "base/sqlite/test_support.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is POSIX's, declared here
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef TAVERMOSS_STRIPE_STANDIN
#error "TAVERMOSS_STRIPE_STANDIN must name standin.py"
#endif

namespace tavermoss::e2e::stripe {

// One recorded API request.
struct RecordedRequest {
  std::string method, path;
  std::vector<std::string> expand;
  std::vector<std::pair<std::string, std::string>> form;
  std::string stripeVersion, idempotencyKey, authorization;

  // The first value of a form field, or "<absent>".
  std::string Field(const std::string& name) const {
    for (const auto& [k, v] : form) {
      if (k == name) return v;
    }
    return "<absent>";
  }
};

// A write lock the stand-in took on a database file, as another process.
struct Hold {
  std::string path;     // the API request it was taken for; empty when taken at once
  double taken = 0;     // Unix seconds
  double released = 0;  // Unix seconds; 0 while still held
};

class StandIn {
 public:
  StandIn() {
    const std::string d = dir_.Path();
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=standin-ca -keyout " +
       d + "/ca.key -out " + d + "/ca.pem");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=standin -keyout " + d +
       "/leaf.key -out " + d + "/leaf.csr");
    std::ofstream(d + "/leaf.ext") << "subjectAltName=IP:127.0.0.1\n";
    sh("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d +
       "/ca.key -CAcreateserial -days 2 -extfile " + d + "/leaf.ext -out " + d + "/leaf.pem");

    int out[2];
    if (::pipe(out) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string cert = d + "/leaf.pem", key = d + "/leaf.key";
      // Debian's interpreter by its path: a version manager's shim found on PATH spends
      // half a second of shell scripts before every start.
      ::execl("/usr/bin/python3", "python3", TAVERMOSS_STRIPE_STANDIN, "--cert", cert.c_str(), "--key", key.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {0};
    if (f == nullptr || std::fgets(line, sizeof line, f) == nullptr) {
      ADD_FAILURE() << "the Stripe stand-in did not start";
    } else {
      port_ = std::atoi(line + std::string_view("listening ").size());
    }
    if (f != nullptr) std::fclose(f);
    http_ = base::http::Client::New({.CAFile = CAFile()}).value();
  }
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string APIBase() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string CAFile() const { return dir_ / "ca.pem"; }

  // POSTs a control document; the answer's body.
  boost::json::value Control(const std::string& path, const boost::json::value& doc = boost::json::object{}) {
    auto got =
        http_->Do(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                  {.Method = "POST", .URL = APIBase() + path, .Headers = {}, .Body = boost::json::serialize(doc)});
    EXPECT_TRUE(got) << path << ": " << got.error().Message();
    if (!got) return nullptr;
    EXPECT_EQ(got->Status, 200) << path << ": " << got->Body;
    return boost::json::parse(got->Body);
  }
  void Reset() { Control("/_standin/reset"); }
  void Fault(const std::string& path, const std::string& kind, int count = 1, double seconds = 0) {
    Control("/_standin/fault", {{"path", path}, {"kind", kind}, {"count", count}, {"seconds", seconds}});
  }
  // The array a control endpoint lists (empty, and the test failed, when it cannot be had).
  boost::json::array List(const std::string& path) {
    auto got = http_->Do(base::Context::Background().WithTimeout(std::chrono::seconds(10)),
                         {.Method = "GET", .URL = APIBase() + path});
    if (!got) {
      ADD_FAILURE() << got.error().Message();
      return {};
    }
    return boost::json::parse(got->Body).as_array();
  }
  // The stand-in, another process, takes the write lock of the SQLite file at database and
  // gives it back after seconds: while it answers each of the next count API requests
  // whose path begins with path (before the answer goes out), or at once when path is empty.
  void HoldWriteLock(const std::string& database, double seconds, const std::string& path = "", int count = 1) {
    Control("/_standin/lock", {{"database", database}, {"seconds", seconds}, {"path", path}, {"count", count}});
  }
  std::vector<Hold> Holds() {
    std::vector<Hold> out;
    for (const auto& v : List("/_standin/holds")) {
      const auto& o = v.as_object();
      out.push_back(Hold{.path = std::string(o.at("path").as_string()),
                         .taken = o.at("taken").to_number<double>(),
                         .released = o.at("released").is_null() ? 0 : o.at("released").to_number<double>()});
    }
    return out;
  }
  std::vector<RecordedRequest> Requests() {
    std::vector<RecordedRequest> out;
    for (const auto& v : List("/_standin/requests")) {
      const auto& o = v.as_object();
      RecordedRequest r;
      r.method = o.at("method").as_string();
      r.path = o.at("path").as_string();
      for (const auto& e : o.at("expand").as_array()) r.expand.emplace_back(e.as_string());
      for (const auto& p : o.at("form").as_array()) {
        r.form.emplace_back(p.as_array()[0].as_string(), p.as_array()[1].as_string());
      }
      r.stripeVersion = o.at("stripe_version").as_string();
      r.idempotencyKey = o.at("idempotency_key").as_string();
      r.authorization = o.at("authorization").as_string();
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }

  base::sqlite::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<base::http::Client> http_;
};

}  // namespace tavermoss::e2e::stripe
