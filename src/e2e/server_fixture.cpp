/*
 * Runs the built executable as a child process and wraps a gtest fixture around it. ChildProcess
 * forks and execs TAVERMOSS_BINARY with the given arguments and environment; a reader thread
 * drains its stdout and stderr pipes into buffers under a mutex, and callers wait on those
 * buffers, signal the child or reap it. RunCommand runs one command to completion.
 * ServerFixture::SetUp migrates the database and inserts the home organization; its helpers write
 * sessions, news and editing keys straight into the database. Start launches the server and learns
 * its listen address from the "server started" log record, and Send, Get and Post direct their
 * requests to that address.
 */
#include "e2e/server_fixture.h"

#include "base/encoding/encoding.h"
#include "base/random/random.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/platform/test_support.h"
#include "web/auth/service.h"
#include "web/authsqlite/auth_repository.h"
#include "web/authsqlite/store.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace tavermoss::e2e {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

// The "listen" attribute of the "server started" record, or "".
std::string startedAddress(const std::string& log) {
  const auto started = log.find("\"msg\":\"server started\"");
  if (started == std::string::npos) return "";
  const std::string key = "\"listen\":\"";
  const auto at = log.find(key, started);
  if (at == std::string::npos) return "";
  const auto end = log.find('"', at + key.size());
  if (end == std::string::npos) return "";
  return log.substr(at + key.size(), end - at - key.size());
}

// Truncated to whole seconds, so every timestamp written by the helpers has second precision.
base::Time now() { return std::chrono::time_point_cast<std::chrono::seconds>(base::SystemClock::Default().Now()); }

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends from surviving execve in the child; the dup2 copies on
  // descriptors 1 and 2 do not carry the flag, so only those stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  // Everything the child needs is prepared before the fork: after it, only async-signal-safe
  // calls.
  std::vector<char*> argv{const_cast<char*>(TAVERMOSS_BINARY)};
  // Pointers into args and env, so both vectors must outlive the execve below.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_ = ::fork();
  // In the child only dup2, execve and _exit run; exit status 127 means execve failed.
  if (pid_ == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::execve(TAVERMOSS_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return;
  }
  // The reader thread owns both read ends and closes them.
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { read(o, e); });
}

ChildProcess::~ChildProcess() {
  // An unreaped child is killed first, so its pipes close and the join below cannot hang on a live
  // server.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  // Runs until both pipes reach EOF or error, or poll fails with anything other than EINTR.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Each chunk is appended under the lock and wakes any waiter in WaitForErr.
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::lock_guard lock(mu_);
  // closed_ tells WaitForErr that stderr can no longer grow.
  closed_ = true;
  cv_.notify_all();
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::WaitForErr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is re-checked on every append; the final result is returned, so a closed stream
  // without the text gives false before the timeout.
  cv_.wait_for(lock, timeout, [&] { return pred(err_) || closed_; });
  return pred(err_);
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // A non-blocking wait reaps the child once; a child ended by a signal records -1 rather than an
  // exit code.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

// Polls every 5 ms; past the deadline the child is killed and -1 returned. Joining the reader
// afterwards makes Out and Err complete.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

CommandResult RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ChildProcess child(args, env);
  CommandResult r;
  // Wait joins the reader, so the output read next is complete.
  r.status = child.Wait(120s);
  r.out = child.Out();
  r.err = child.Err();
  return r;
}

// ---- ServerFixture ----

void ServerFixture::SetUp() {
  // Port 0 lets the kernel pick a free port; Start reads the real address from the server's log.
  env_ = {
      {"TAVERMOSS_DATABASE_PATH", DatabasePath()},
      {"TAVERMOSS_MEDIA_PATH", MediaPath()},
      {"TAVERMOSS_HOME_ORGANIZATION_ID", std::string(kHomeOrganization)},
      {"TAVERMOSS_LISTEN", "127.0.0.1:0"},
  };
  const CommandResult migrated = RunCommand({"admin", "migrate"}, Environment());
  ASSERT_EQ(migrated.status, 0) << migrated.err;
  // The exact text fixes the schema versions each migration must reach.
  ASSERT_EQ(migrated.out, "tavermoss schemas migrated: web=9 app=6 commerce=5\n");
  // Inserted after migration, since the table exists only then.
  platform::testing::Database(DatabasePath()).insertOrganization(kHomeOrganization);
}

void ServerFixture::TearDown() {
  if (!server_) return;
  // SIGTERM asks for an orderly exit; the server log is attached only when the test failed.
  if (server_->Running()) (void)Stop(SIGTERM);
  if (HasFailure()) ADD_FAILURE() << "server log:\n" << server_->Err();
}

std::vector<std::string> ServerFixture::Environment() const {
  std::vector<std::string> env;
  for (const auto& [name, value] : env_) env.push_back(name + "=" + value);
  return env;
}

void ServerFixture::InsertUser(const std::string& id) { platform::testing::Database(DatabasePath()).insertUser(id); }

// A suspended owner, an owner whose registration is pending, and a user with no membership in the
// home organization.
void ServerFixture::InsertAccountsThatMayNotAct() {
  platform::testing::Database db(DatabasePath());
  db.insertUser("suspended_01", "suspended");
  db.insertMember(kHomeOrganization, "suspended_01", "owner");
  db.insertUser("pending_0001");
  db.insertMember(kHomeOrganization, "pending_0001", "owner");
  db.exec("UPDATE qmv_users SET registration_pending = 1 WHERE id = 'pending_0001'");
  db.insertUser("outsider_01");
}

// Writes a session directly: 32 random bytes encoded as unpadded base64url make the token, and
// only its digest is stored. The session began age ago and expires 12 hours after that, so an age
// of 12 hours or more yields an already expired session.
std::string ServerFixture::SessionCookie(const std::string& userID, std::chrono::seconds age) {
  auto store = authsqlite::Store::OpenWithOptions(DatabasePath());
  if (!store) {
    ADD_FAILURE() << store.error().Message();
    return "";
  }
  std::array<std::uint8_t, 32> bytes{};
  EXPECT_TRUE(base::SystemRandom::Default().Read(bytes));
  const std::string token =
      base::encoding::EncodeBase64RawURL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto digest = auth::TokenDigest(token);
  EXPECT_TRUE(digest);
  const base::Time at = now() - age;
  authsqlite::AuthRepository repo(**store);
  auto created = repo.CreateSession(kCtx, auth::Session{.Digest = *digest,
                                                        .UserID = userID,
                                                        .CreatedAt = at,
                                                        .ExpiresAt = at + std::chrono::hours(12),
                                                        .LastSeenAt = at});
  EXPECT_TRUE(created) << created.error().Message();
  (void)(*store)->Close();
  return "__Host-ferrolin-session=" + token;
}

void ServerFixture::PublishNews(const std::string& id, const std::string& slug, const std::string& title,
                                const std::string& markdown) {
  auto store = persistence::Open(DatabasePath());
  ASSERT_TRUE(store) << store.error().Message();
  const auto metadata = content::NewNewsMetadata({"release"});
  ASSERT_TRUE(metadata) << metadata.error().Message();
  const auto encoded = metadata->Encode();
  ASSERT_TRUE(encoded) << encoded.error().Message();
  const base::Time at = now();
  // Each call increments audits_, giving IDs such as audit_e2e_0001 then audit_e2e_0002 that stay
  // unique across calls in one test.
  const auto audit = [&](std::string_view action) {
    return persistence::AuditEvent{
        .ID = fmt::format("audit_e2e_{:04}", ++audits_),
        .OrganizationID = std::string(kHomeOrganization),
        .ActorUserID = "user_e2e_editor",
        .Action = std::string(action),
        .ResourceType = "content",
        .ResourceID = id,
        .Summary = "End-to-end content",
        .CreatedAt = at,
    };
  };
  persistence::ContentRevision draft;
  draft.ContentID = id;
  draft.Kind = "news";
  draft.Slug = slug;
  draft.Title = title;
  draft.Summary = "A summary of " + title;
  draft.Markdown = markdown;
  draft.MetadataJSON = *encoded;
  draft.State = "draft";
  draft.Revision = 1;
  draft.AuthorUserID = "user_e2e_editor";
  draft.CreatedAt = at;
  auto created = store->CreateContentDraft(kCtx, draft, audit("content.create"));
  ASSERT_TRUE(created) << created.error().Message();
  // Publishes revision 1, the draft just created, with its own audit event.
  auto published = store->TransitionContent(kCtx, id, 1, "published", "user_e2e_editor", at, audit("content.publish"));
  ASSERT_TRUE(published) << published.error().Message();
  (void)store->Close();
}

// The key expires an hour after issue; the returned token is "" when opening the store or issuing
// fails, with the failure recorded.
std::string ServerFixture::IssueEditingKey(const std::string& id, const std::string& userID,
                                           std::vector<std::string> scopes, const std::string& label) {
  auto store = persistence::Open(DatabasePath());
  EXPECT_TRUE(store) << store.error().Message();
  if (!store) return "";
  const base::Time at = now();
  auto token = store->IssueEditingKey(kCtx,
                                      {.ID = id,
                                       .OrganizationID = std::string(kHomeOrganization),
                                       .UserID = userID,
                                       .Label = label,
                                       .Scopes = std::move(scopes),
                                       .CreatedAt = at,
                                       .ExpiresAt = at + std::chrono::hours(1),
                                       .RevokedAt = {}},
                                      {.ID = "audit_issue_" + id,
                                       .OrganizationID = std::string(kHomeOrganization),
                                       .ActorUserID = userID,
                                       .Action = "editing-key.issue",
                                       .ResourceType = "editing-key",
                                       .ResourceID = id,
                                       .Summary = "Scoped editing key issued",
                                       .CreatedAt = at});
  EXPECT_TRUE(token) << token.error().Message();
  (void)store->Close();
  return token ? *token : "";
}

void ServerFixture::Start(const std::vector<std::string>& args) {
  // A second Start while the server is running fails the test; one that has exited may be
  // replaced.
  ASSERT_FALSE(server_ && server_->Running()) << "the server is already running";
  server_ = std::make_unique<ChildProcess>(args, Environment());
  // Start-up includes the first Argon2id derivation, which sanitizer builds make slow.
  const bool started = server_->WaitForErr([](const std::string& err) { return !startedAddress(err).empty(); }, 60s);
  ASSERT_TRUE(started) << "the server did not start:\n" << server_->Err();
  address_ = startedAddress(server_->Err());
}

HTTPResponse ServerFixture::Send(const HTTPRequest& request) {
  auto res = Do(address_, request);
  // A failed request becomes a test failure plus an empty answer with status 0, so the test can go
  // on.
  EXPECT_TRUE(res) << request.method << " " << request.target << ": " << res.error().Message();
  return res ? *res : HTTPResponse{};
}

HTTPResponse ServerFixture::Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  HTTPRequest req;
  req.target = target;
  req.headers = std::move(headers);
  return Send(req);
}

HTTPResponse ServerFixture::Post(const std::string& target, const std::string& body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
  HTTPRequest req;
  req.method = "POST";
  req.target = target;
  req.body = body;
  req.headers = std::move(headers);
  return Send(req);
}

// Returns the exit status, or -1 when the server had to be killed or was never started.
int ServerFixture::Stop(int sig) {
  Signal(sig);
  return WaitForExit();
}

void ServerFixture::Signal(int sig) {
  if (server_) server_->Signal(sig);
}

int ServerFixture::WaitForExit() { return server_ ? server_->Wait(30s) : -1; }

std::string ServerFixture::Log() const { return server_ ? server_->Err() : std::string(); }

}  // namespace tavermoss::e2e
