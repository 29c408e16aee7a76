// Media serving under load, for bench/media_vs_nginx.sh: the production handler chain
// (request metadata, optional session, the web handler over the real platform state) on a
// fresh database and media directory in DIR, holding one uploaded 256 KiB document that a
// published news item refers to, so that it is public. Before serving it writes the
// object's key to DIR/key and its exact bytes to DIR/object, for nginx to serve the same
// file.
//   media_bench_server LISTEN DIR [IO_THREADS] [WORKERS]
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "base/log/log.h"
#include "base/timefmt/timefmt.h"
#include "cmd/tavermoss/run.h"
#include "internal/config/config.h"
#include "internal/content/metadata.h"
#include "internal/persistence/store.h"
#include "internal/platform/state.h"
#include "web/media/media.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace tavermoss;

namespace {

// One context for every setup call made before serving; only the shutdown in the waiter thread
// builds its own, with a five-second timeout.
const base::Context kCtx = base::Context::Background();

// A document that passes the upload's structural check, padded with comment lines to size.
std::string document(std::size_t size) {
  std::string doc = "%PDF-1.7\n";
  while (doc.size() + 100 < size) doc += "% padding line of a document that is served as it was stored ........\n";
  doc += "1 0 obj\n<< >>\nendobj\n";
  // startxref must give the byte offset where the cross-reference section begins, so the offset is
  // taken before that section is appended.
  const std::size_t xref = doc.size();
  doc += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return doc;
}

// Returns false so that a caller can print the error and give up in one statement, as in "return
// fail(...)".
bool fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  return false;
}

// Uploads the document as the media page would, and publishes a note that refers to it.
bool storePublicObject(platform::State& state, std::string& key, std::string& bytes) {
  const std::string doc = document(256 * 1024);
  base::io::StringReader in(doc);
  auto prepared = media::Prepare(kCtx, &in, "release-notes.pdf", media::kDefaultLimits);
  if (!prepared) return fail("prepare", prepared.error());
  // The stored key, not anything chosen here, names the object in the metadata row, the news
  // Markdown, the audit events and DIR/key.
  auto stored = state.MediaStore->Put(kCtx, *prepared);
  if (!stored) return fail("put", stored.error());
  // One fixed instant for every row and audit event keeps each run's data the same; the
  // dereference relies on this literal parsing.
  const base::Time when = *base::timefmt::ParseRFC3339("2026-09-01T09:00:00Z");
  key = stored->Key;
  // The prepared body is kept rather than the raw document, so DIR/object holds the bytes the
  // store actually received.
  bytes = prepared->Body;
  const persistence::MediaObject object{
      key, prepared->Kind, prepared->MediaType, prepared->OriginalName, "user-bench-01", stored->Size, 0, 0, 0, when};
  // Each audit event gets an id numbered by its caller; the media audit and the content audits use
  // different prefixes, so their ids never collide.
  auto audit = [&](int n) {
    return persistence::AuditEvent{"audit_bench_media_" + std::to_string(n),
                                   "org-bench-home",
                                   "user-bench-01",
                                   "media.upload",
                                   "media",
                                   key,
                                   "bench media",
                                   when};
  };
  // The media row is registered before the news revision lists the key in MediaKeys.
  if (auto done = state.AppStore->RegisterMedia(kCtx, object, audit(1)); !done) return fail("register", done.error());
  auto contentAudit = [&](int n) {
    return persistence::AuditEvent{"audit_bench_content_" + std::to_string(n),
                                   "org-bench-home",
                                   "user-bench-01",
                                   "content.change",
                                   "content",
                                   "content_bench_media",
                                   "bench content",
                                   when};
  };
  content::NewsMetadata meta;
  meta.Schema = "ferrolin.news.v1";
  meta.Topics = {"release-engineering"};
  persistence::ContentRevision r;
  r.ContentID = "content_bench_media";
  r.Kind = "news";
  r.Slug = "release-notes";
  r.Title = "Release notes";
  r.Summary = "The notes as a document.";
  r.Markdown = "[The notes](/media/" + key + ")\n";
  r.MetadataJSON = *meta.Encode();
  // MediaKeys ties this revision to the object; once the revision is published, the object becomes
  // public.
  r.MediaKeys = {key};
  r.AuthorUserID = "user-bench-01";
  r.CreatedAt = when;
  if (auto done = state.AppStore->CreateContentDraft(kCtx, r, contentAudit(2)); !done)
    return fail("create", done.error());
  // Moves revision 1, the draft just created, to published; until then the object has no public
  // reference.
  if (auto done =
          state.AppStore->TransitionContent(kCtx, r.ContentID, 1, "published", "user-bench-01", when, contentAudit(3));
      !done) {
    return fail("publish", done.error());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN DIR [IO_THREADS] [WORKERS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  // Stands in for the process environment: config::Parse reads variables through the lambda below,
  // and any name missing from the map reads as an empty string.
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
  // Migration runs before Open, so the fresh database already has its schema when the platform
  // state opens it.
  if (auto migrated = platform::Migrate(kCtx, *cfg); !migrated) {
    std::fprintf(stderr, "%s\n", migrated.error().Message().c_str());
    return 1;
  }
  auto state = platform::Open(kCtx, *cfg);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().Message().c_str());
    return 1;
  }
  std::string key, bytes;
  if (!storePublicObject(**state, key, bytes)) return 1;
  // Both files are written before the server listens, so anything that waits for the listening
  // line can already read them.
  std::ofstream(dir + "/key", std::ios::binary) << key;
  std::ofstream(dir + "/object", std::ios::binary) << bytes;

  auto handlers = buildHandlersWithPlatform(base::log::Logger::Discard(), **state, *cfg);
  if (!handlers) {
    std::fprintf(stderr, "%s\n", handlers.error().Message().c_str());
    return 1;
  }

  // Blocking SIGINT and SIGTERM before the waiter and the server's threads start means they
  // inherit the mask; only the waiter's sigwait then receives these signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  base::http::Settings s;
  s.IOThreads = argc > 3 ? std::stoi(argv[3]) : 0;
  s.Workers = argc > 4 ? std::stoi(argv[4]) : 0;
  // Requests enter through the outermost handler, so each one passes through the whole production
  // chain.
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
  // On the first stop signal the waiter calls Shutdown, which makes Serve return; Shutdown gets at
  // most five seconds to finish.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    (void)(*server)->Shutdown(base::Context::Background().WithTimeout(std::chrono::seconds(5)));
  });
  auto served = (*server)->Serve();
  // Joining the waiter before closing the state means no handler can still be using the state when
  // it is closed.
  waiter.join();
  (void)(*state)->Close();
  // The exit code is 0 only when Serve ended with ErrServerClosed, that is, through the waiter's
  // Shutdown.
  return served.error().Is(base::http::ErrServerClosed) ? 0 : 1;
}
