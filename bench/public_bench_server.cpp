// The public site under load, for bench/public_vs_nginx.sh: the production handler chain
// (request metadata, optional session, the web handler over the real platform state) on a
// fresh database in DIR seeded with ITEMS published news, writing and project items each
// (Markdown bodies of 2 to 20 KB) and all six policies with three published revisions.
// Before serving it writes the exact bytes of every measured address under DIR/site at the
// address's path ("/news/" as site/news/index.html), so that nginx can serve the same bytes,
// and the addresses themselves, one a line, to DIR/pages.txt.
//   public_bench_server LISTEN DIR [IO_THREADS] [WORKERS] [ITEMS]
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "base/timefmt/timefmt.h"
#include "cmd/tavermoss/run.h"
#include "internal/config/config.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"
#include "internal/web/publicsite/sample_site.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace tavermoss;

namespace {

const base::Context kCtx = base::Context::Background();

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
    std::fprintf(stderr, "usage: %s LISTEN DIR [IO_THREADS] [WORKERS] [ITEMS]\n", argv[0]);
    return 2;
  }
  tuneAllocator();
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
  const int items = argc > 5 ? std::stoi(argv[5]) : 50;
  if (auto seeded = web::publicsite::sample::Seeder(*(*state)->AppStore).Seed(items, 3); !seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().Message().c_str());
    return 1;
  }

  auto handlers =
      buildHandlersWithPlatform(base::log::Logger(std::make_shared<base::log::StderrSink>()), **state, *cfg);
  if (!handlers) {
    std::fprintf(stderr, "%s\n", handlers.error().Message().c_str());
    return 1;
  }
  // One address of each kind of page: the store-backed ones, a page pre-rendered at
  // start-up and a static file.
  const std::vector<std::string> pages = {
      "/",
      "/news/",
      "/writing/",
      "/projects/",
      "/news/field-note-07/",
      // The news items of about 10 and 20 KB that the comparison with a plain implementation
      // of the same work measured.
      "/news/field-note-44/",
      "/news/field-note-29/",
      "/writing/essay-07/",
      "/projects/workshop-07/",
      "/policies/terms/",
      "/policies/terms/revisions/4/",
      "/news/feed.xml",
      "/sitemap.xml",
      "/projects/oskel/",
      "/robots.txt",
  };
  std::ofstream list(dir + "/pages.txt");
  for (const std::string& page : pages) {
    std::filesystem::path file = dir + "/site" + page;
    if (page.ends_with('/')) file /= "index.html";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << fetch(handlers->outermost, page);
    list << page << "\n";
  }
  list.close();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::http::Settings s;
  s.IOThreads = argc > 3 ? std::stoi(argv[3]) : 0;
  s.Workers = argc > 4 ? std::stoi(argv[4]) : 0;
  s.Handler = handlers->outermost;
  s.Place = handlers->place;
  s.IOThreadStart = handlers->readerThreadStart;
  s.PageThreadStart = handlers->readerThreadStart;
  s.Refused = handlers->refused;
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
