// The public site under load, for bench/public_vs_nginx.sh: the production handler chain
// (request metadata, optional session, the web handler over the real platform state) on a
// fresh database in DIR with one published news article among a few other notes. Before
// serving it writes the exact bytes of the two measured pages to DIR/content.html and
// DIR/news.html, so that nginx can serve the same bytes.
//   public_bench_server LISTEN DIR [IO_THREADS] [WORKERS]
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "base/timefmt/timefmt.h"
#include "cmd/tavermoss/run.h"
#include "internal/config/config.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace tavermoss;

namespace {

const base::Context kCtx = base::Context::Background();

// A note of the size and shape the site publishes: headings, lists, links, code.
std::string articleMarkdown() {
  std::string md =
      "Every release of the studio's services now goes through the same three steps: build once, check the "
      "candidate where it will run, and switch traffic explicitly. This note explains why, and what changed "
      "for the people who operate them.\n\n"
      "## Why one build\n\n"
      "A release that is rebuilt for each host is several releases that happen to share a version number. "
      "Building once and copying the same bytes everywhere means that what was tested is what runs.\n\n"
      "- One archive per release, with its **SHA-256** recorded next to it.\n"
      "- The archive is copied beside the running release, never over it.\n"
      "- A host switches only after its health checks pass.\n\n"
      "## What the operator sees\n\n"
      "The switch is a single command that names the candidate. It prints the previous release so that the way "
      "back is always one command away:\n\n"
      "```sh\nbrasket switch --host web-1 --candidate 2026.09.01-3\nbrasket switch --host web-1 --previous\n```\n\n";
  for (int i = 1; i <= 4; ++i) {
    md += "### Step " + std::to_string(i) + "\n\n"
          "Each step is logged with its time, the operator who ran it and the checksum of the candidate, so the "
          "history of a host can be read back without guessing. See [the project page](/projects/brasket/) and "
          "[the evidence](https://code.ferrolin.dev/ferrolin/brasket/src/branch/main/EVIDENCE.md).\n\n";
  }
  md += "> Releases should be boring. When they are not, the record of what happened should be.\n";
  return md;
}

bool publish(persistence::Store& store, int n, const std::string& slug, const std::string& title,
             const std::string& markdown, base::Time when) {
  const std::string id = "content_bench_" + std::to_string(1000 + n);
  auto audit = [&](int step) {
    return persistence::AuditEvent{"audit_bench_" + std::to_string(n * 10 + step), "org-bench-home", "user-bench-01",
                                   "content.change", "content", id, "bench content", when};
  };
  content::NewsMetadata meta;
  meta.Schema = "ferrolin.news.v1";
  meta.Topics = {"release-engineering", "operations"};
  persistence::ContentRevision r;
  r.ContentID = id;
  r.Kind = "news";
  r.Slug = slug;
  r.Title = title;
  r.Summary = "How and why every release now takes the same three steps.";
  r.Markdown = markdown;
  r.MetadataJSON = *meta.Encode();
  r.AuthorUserID = "user-bench-01";
  r.CreatedAt = when;
  if (auto done = store.CreateContentDraft(kCtx, r, audit(1)); !done) {
    std::fprintf(stderr, "create: %s\n", done.error().Message().c_str());
    return false;
  }
  if (auto done = store.TransitionContent(kCtx, id, 1, "published", "user-bench-01", when, audit(2)); !done) {
    std::fprintf(stderr, "publish: %s\n", done.error().Message().c_str());
    return false;
  }
  return true;
}

// The body the chain answers for a GET of target, as a client would receive it.
std::string fetch(const base::http::Handler& chain, const std::string& target) {
  auto r = base::http::Request::New("GET", target);
  r->SetHost("127.0.0.1");
  base::http::ResponseRecorder rec;
  chain(rec, *r);
  if (rec.Code() != 200) std::fprintf(stderr, "%s answered %d\n", target.c_str(), rec.Code());
  return rec.Body();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN DIR [IO_THREADS] [WORKERS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  const std::map<std::string, std::string> env = {
      {"TAVERMOSS_DATABASE_PATH", dir + "/tavermoss.db"},
      {"TAVERMOSS_MEDIA_PATH", dir + "/media"},
      {"TAVERMOSS_ALLOWED_HOSTS", "127.0.0.1,localhost"},
      {"TAVERMOSS_STRIPE_MODE", "disabled"},
  };
  const std::vector<std::string> args = {"-listen", argv[1]};
  auto cfg = config::Parse(args, [&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  if (auto migrated = platform::Migrate(kCtx, *cfg); !migrated) {
    std::fprintf(stderr, "%s\n", migrated.error().Message().c_str());
    return 1;
  }
  auto state = platform::Open(kCtx, *cfg);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().Message().c_str());
    return 1;
  }
  const base::Time day = *base::timefmt::ParseRFC3339("2026-09-01T09:00:00Z");
  for (int i = 0; i < 12; ++i) {
    const std::string slug = i == 0 ? "one-build-many-hosts" : "release-diary-" + std::to_string(i);
    if (!publish(*(*state)->AppStore, i, slug, i == 0 ? "One build, many hosts" : "Release diary " + std::to_string(i),
                 articleMarkdown(), day - std::chrono::hours(24 * i))) {
      return 1;
    }
  }

  auto handlers = buildHandlersWithPlatform(base::log::Logger::Discard(), **state, *cfg);
  if (!handlers) {
    std::fprintf(stderr, "%s\n", handlers.error().Message().c_str());
    return 1;
  }
  std::ofstream(dir + "/content.html", std::ios::binary) << fetch(handlers->outermost, "/news/one-build-many-hosts/");
  std::ofstream(dir + "/news.html", std::ios::binary) << fetch(handlers->outermost, "/news/");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::http::Settings s;
  s.IOThreads = argc > 3 ? std::stoi(argv[3]) : 0;
  s.Workers = argc > 4 ? std::stoi(argv[4]) : 0;
  s.Handler = handlers->outermost;
  auto server = base::http::Server::New(std::move(s));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  if (auto l = (*server)->Listen(argv[1]); !l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on %s\n", (*server)->Addr().c_str());
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (void)(*server)->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  });
  auto served = (*server)->Serve();
  waiter.join();
  (void)(*state)->Close();
  return served.error().Is(base::http::ErrServerClosed) ? 0 : 1;
}
