/*
 * Holds the site's editorial content as fixed data: four news notes, one mirrored essay and seven
 * project pages, each built from designated-initializer literals and returned by value. The utc
 * helper turns calendar fields into each Published instant. news() fills the shared news metadata
 * shape and stamps it with the news schema constant. Outside addresses used by project actions and
 * by the essay's original link are kept as string_view constants, and str() copies them into owned
 * strings. The three public functions take no arguments and share no mutable state, so they can be
 * called in any order, and each call builds fresh copies.
 */
#include "internal/content/editorial_texts.h"

#include <chrono>

#include "internal/content/kinds.h"

namespace tavermoss::content {

namespace {

// An instant given as a UTC calendar date and time of day.
base::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // year/month/day combine into a calendar date that converts to sys_days, a count of days since
  // the system clock's epoch. Adding the hour, minute and second durations widens the result to
  // whole seconds. For example, h=18, mi=33, s=48 adds 18×3600 + 33×60 + 48 = 66828 seconds to
  // that day's midnight. Nothing here range-checks the fields, so every call site passes a real
  // calendar date and an in-range time of day. An hour of 24 would not be rejected; it would roll
  // arithmetically into the next day.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Outside addresses that the project pages link to; the fixed pages of the site link the
// same places.
constexpr std::string_view kYsmerURL = "https://ysmer.ferrolin.dev/";
// The documentation address is used only by the compiler project's "Documentation" action. It and
// the two addresses below it repeat the base address's host as separate literals, so moving the
// host means editing each constant on its own.
constexpr std::string_view kYsmerDocsURL = "https://ysmer.ferrolin.dev/docs/";
// The downloads address feeds the compiler project's "Downloads" action. The first news note also
// spells the same address out as a literal Markdown link, so changing this constant does not
// change that paragraph.
constexpr std::string_view kYsmerDownloadsURL = "https://ysmer.ferrolin.dev/downloads/";
// The source-repository address becomes the compiler project's "Source" action, the last of that
// entry's four actions.
constexpr std::string_view kYsmerSourceURL = "https://code.ferrolin.dev/ferrolin/brindle-ysmer";
// The deployment tool's repository address is that entry's primary action, which comes first in
// its Actions list.
constexpr std::string_view kBrasketSourceURL = "https://code.ferrolin.dev/ferrolin/brasket";
// The release address ends in a tag that names the same final release as the deployment-tool
// entry's "Final release" fact. Update the two together, or the action and the fact will disagree.
constexpr std::string_view kBrasketReleaseURL =
    "https://code.ferrolin.dev/ferrolin/brasket/releases/tag/v0.1.0-preview.3";
// The web-packages repository address is the primary "Source" action of that entry.
constexpr std::string_view kWebSourceURL = "https://code.ferrolin.dev/ferrolin/loomstead";
// The getting-started address points at a file on a named branch rather than at a release tag,
// unlike the tagged release address above. It becomes the web-packages entry's second action.
constexpr std::string_view kWebDocsURL =
    "https://code.ferrolin.dev/ferrolin/loomstead/src/branch/main/docs/getting-started.md";
// This address is used twice: as the observability entry's primary action and as an action of the
// web-packages entry. The web-packages paragraphs also repeat it as a literal Markdown link, which
// this constant does not reach.
constexpr std::string_view kVigilmoorURL = "https://vigilmoor.ferrolin.dev/";
// The game-reference service's home address is that entry's primary action. The fourth news note
// and the compiler project's paragraphs link the same address as literals, so a change here leaves
// those links as they are.
constexpr std::string_view kVKQURL = "https://vkq.ferrolin.dev/";
// The sources address feeds the game-reference entry's "Sources" action.
constexpr std::string_view kVKQSourcesURL = "https://vkq.ferrolin.dev/sources/";
// The developers address feeds the game-reference entry's "Developers" action; it is the last of
// that entry's three actions.
constexpr std::string_view kVKQDevelopersURL = "https://vkq.ferrolin.dev/developers/";
// The essay's canonical address becomes its OriginalURL. The essay's first paragraph repeats it as
// a literal Markdown link, so the two must be kept in step by hand.
constexpr std::string_view kEssayURL = "https://ambrelvoss.net/essays/iambic-pentameter/";

// Copies a view into an owned std::string. The address constants and the schema constants pass
// through it wherever the metadata stores a string, because those views are not copied into owned
// storage on their own. The result holds its own copy of the characters, so it stays valid
// independently of the view it came from.
std::string str(std::string_view s) { return std::string(s); }

// All four text arguments are plain strings taken in a fixed order: headline, deck, meta
// description, social description. The compiler cannot catch two of them passed in swapped
// positions, so each call below keeps that order. Every argument is taken by value and moved into
// the result, so the caller's temporaries are not copied twice. The topics list holds short
// slug-like tags; each note below passes exactly two.
NewsMetadata news(std::string headline, std::string deck, std::string meta, std::string social,
                  std::vector<std::string> topics) {
  // The schema is always the news schema constant, so no caller can produce news metadata under
  // another schema. Designated initializers must name members in their declared order. Any member
  // of NewsMetadata not named here gets its default member initializer, or is value-initialized if
  // it has none.
  return NewsMetadata{
      .Schema = str(NewsSchema),
      .Headline = std::move(headline),
      .Deck = std::move(deck),
      .MetaDescription = std::move(meta),
      .SocialDescription = std::move(social),
      .Topics = std::move(topics),
  };
}

}  // namespace

// NOLINTBEGIN(bugprone-suspicious-missing-comma): long paragraphs are written over several lines
std::vector<EditorialNewsNote> EditorialNewsNotes() {
  // Returns the four notes in the order written; they are not sorted by Published, and three of
  // them share the same midnight instant. Each Paragraphs element is one Markdown block. A "## "
  // element is a heading. List items are joined with "\n" inside a single element, and code
  // samples are fenced blocks. Adjacent literals concatenate into one element, so a dropped comma
  // silently merges two paragraphs. Project paragraphs link to the second and fourth notes by
  // their Slug text, so renaming either slug means editing those links.
  return {
      {
          .Key = "brindle-ysmer-v1-rc1",
          .ContentID = "content_news_ysmer_rc1",
          .Slug = "brindle-ysmer-v1-rc1-reaches-macos-and-linux",
          .Title = "Brindle Ysmer v1 RC1 reaches macOS and Linux",
          .Summary = "The first release candidate of the Brindle Ysmer compiler ships native, checksummed builds for "
                     "macOS and Linux.",
          .Published = utc(2026, 8, 24, 0, 0, 0),
          .Meta = news("Brindle Ysmer v1.0.0-rc1 now runs natively on macOS and Linux",
                       "The template compiler's first release candidate is built, tested and published for two "
                       "desktop operating systems from one reviewed pipeline.",
                       "Brindle Ysmer v1.0.0-rc1 ships native builds for macOS and Linux, with checksums and a "
                       "release pipeline that nobody touches by hand.",
                       "The first Brindle Ysmer release candidate now runs natively on macOS and Linux.",
                       {"brindle-ysmer", "release-engineering"}),
          .Paragraphs =
              {
                  "Brindle Ysmer v1.0.0-rc1 is out. It is the first build of the template compiler that we are "
                  "prepared to call a release candidate, and it runs natively on macOS and Linux.",
                  "## What ships",
                  "- Compiler binaries for macOS on Apple silicon and Intel, and for Linux on x86-64 and arm64.\n"
                  "- One SHA-256 checksum file covering every archive.\n"
                  "- The runtime module at the same version, so generated code and runtime always match.",
                  "## How it was built",
                  "Every archive comes out of the same reviewed pipeline: the compiler is built on each target, the "
                  "test suite runs against the generated templates there, and only then are the archives published. "
                  "Nothing is uploaded by hand.",
                  "## Trying it",
                  "```sh\ngo install ferrolin.dev/brindle-ysmer/cmd/ysmer@v1.0.0-rc1\nysmer version\n```",
                  "Archives and checksums are on [the downloads page](https://ysmer.ferrolin.dev/downloads/). If "
                  "something breaks on your machine, that is what a release candidate is for: tell us before "
                  "v1.0.0 is final.",
              },
      },
      {
          .Key = "brasket-release-path-hardening",
          .ContentID = "content_news_brasket_release_path",
          .Slug = "brasketing-a-faster-safer-release-path",
          .Title = "Brasketing a faster, safer release path",
          .Summary = "How moving our releases onto Brasket cut their running time and shrank the set of tools they "
                     "trust.",
          .Published = utc(2026, 8, 14, 0, 0, 0),
          .Meta = news("A faster release path with a smaller supply chain",
                       "Moving the studio's releases onto Brasket took minutes off every deployment and removed most "
                       "of the third-party build steps the old pipeline trusted.",
                       "How Ferrolin made its release path faster and its supply chain smaller by moving deployments "
                       "onto Brasket.",
                       "Faster releases, fewer trusted tools: what moving onto Brasket changed.",
                       {"ferrolin-brasket", "ci-delivery"}),
          .Paragraphs =
              {
                  "Our old release path worked, but it was slow and it trusted far more than it needed to. Every "
                  "deployment pulled a dozen third-party build steps, each one somebody else's code running with "
                  "our credentials.",
                  "## What changed",
                  "- A release is built once into one checked candidate; the same bytes go to every host.\n"
                  "- The pipeline depends on the Go toolchain and [Brasket](/projects/brasket/) itself, nothing "
                  "else.\n"
                  "- Switching a host to a new candidate is an explicit, logged step, not a side effect of a merge.",
                  "## What it bought us",
                  "A typical release went from about eleven minutes to under four, and the list of tools that could "
                  "tamper with a release shrank from fourteen to two.",
              },
      },
      {
          .Key = "brasket-small-go-deployments",
          .ContentID = "content_news_brasket_origin",
          .Slug = "brasket-makes-small-go-deployments-boring",
          .Title = "Brasket makes small Go deployments boring",
          .Summary = "Why we wrote a deployment tool for the small Go services we run, and what it refuses to do.",
          .Published = utc(2026, 8, 14, 0, 0, 0),
          .Meta = news("Brasket: boring deployments for small Go services",
                       "Brasket started as a script that copied one binary to one host. It grew just enough to make "
                       "every release reviewable and every rollback one command.",
                       "The origin of Brasket, Ferrolin's deployment tool for small Go services: checked candidates, "
                       "explicit switches and instant rollbacks.",
                       "Why Ferrolin built Brasket, a deliberately small deployment tool for Go services.",
                       {"ferrolin-brasket", "operations"}),
          .Paragraphs =
              {
                  "We run a handful of small Go services. None of them needs an orchestrator, but all of them need "
                  "releases we can review and roll back without thinking.",
                  "## Where it came from",
                  "Brasket began as a shell script that built a binary, copied it to a host and restarted a unit. It "
                  "failed the way such scripts fail: half-copied files, forgotten restarts and no record of what was "
                  "running.",
                  "## What it does now",
                  "1. Build a candidate once and record its checksum.\n"
                  "2. Copy it to every host, next to the running release.\n"
                  "3. Switch hosts to it one at a time, keeping the previous release for an instant rollback.",
                  "## What it will not do",
                  "It does not schedule containers, manage secrets or scale anything. Those are real problems, just "
                  "not ours. More on [the Brasket project page](/projects/brasket/).",
              },
      },
      {
          .Key = "vkq-helper-brindle-ysmer-migration",
          .ContentID = "content_news_vkq_ysmer_migration",
          .Slug = "vkq-helper-moves-to-brindle-ysmer",
          .Title = "VKQ Helper moves to Brindle Ysmer",
          .Summary = "The game-reference service now renders every one of its pages through Brindle Ysmer templates.",
          .Published = utc(2026, 8, 14, 0, 0, 0),
          .Meta = news("VKQ Helper now renders with Brindle Ysmer",
                       "The first production service outside the template engine's own site has moved all of its "
                       "pages to compiled Brindle Ysmer templates.",
                       "VKQ Helper, Ferrolin's game-reference service, has moved its pages to compiled Brindle Ysmer "
                       "templates.",
                       "VKQ Helper is the first production service to render every page with Brindle Ysmer.",
                       {"vkq-helper", "brindle-ysmer"}),
          .Paragraphs =
              {
                  "VKQ Helper answers players' questions from cited sources. Until this month its pages came from "
                  "hand-written string templates that nobody enjoyed changing.",
                  "## Why move",
                  "Brindle Ysmer compiles templates into plain code ahead of time, so a typo in a template is a "
                  "build error instead of a broken page, and every value is escaped unless it says otherwise.",
                  "## How it went",
                  "- Forty-one templates were ported in two weeks.\n"
                  "- Rendering a page takes about a third less time.\n"
                  "- No page changed its address, and no visitor noticed the switch.",
                  "Try [VKQ Helper](https://vkq.ferrolin.dev/) or read [the migration notes]"
                  "(https://ysmer.ferrolin.dev/notes/vkq-helper-on-ysmer/).",
              },
      },
  };
}

// Builds the single mirrored essay. Unlike the news notes, it fills WritingMetadata directly
// rather than through news(), adding the canonical OriginalURL, an author name and a mirror note
// alongside the usual headline, deck and descriptions. The schema is set to the writing schema
// constant. Key, ContentID and Slug carry their own prefixes, distinct from the news and project
// identifiers in this file, though nothing here checks them for uniqueness.
EditorialEssay EditorialMirroredEssay() {
  // The deck is built once and used for both Deck and SocialDescription. Because it is a const
  // lvalue, each field receives its own copy, and the two always start out identical.
  const std::string deck =
      "Ten syllables, five stresses and a long habit of patience: an essay in blank verse on the meter and on "
      "making small things well.";
  // The Published time of day is 15:50:00, which is 15×3600 + 50×60 = 57000 seconds past UTC
  // midnight. In the verse paragraphs, each line ends with a backslash followed by a newline
  // ("\\\n" in source). In CommonMark that is a hard line break, so each verse line renders on its
  // own line instead of being joined into one flowing sentence. The last line of each stanza has
  // no backslash, because nothing follows it inside the element.
  return {
      .Key = "ambrel-iambic-pentameter",
      .ContentID = "content_writing_ambrel_iambic",
      .Slug = "ambrel-iambic-pentameter",
      .Title = "In Praise of Iambic Pentameter",
      .Summary = "An essay in blank verse on why the oldest measure in English still suits patient work.",
      .Published = utc(2026, 8, 16, 15, 50, 0),
      .Meta =
          WritingMetadata{
              .Schema = str(WritingSchema),
              .Headline = "In praise of iambic pentameter",
              .Deck = deck,
              .MetaDescription = "Ambrel Voss's essay in blank verse on iambic pentameter, mirrored in full from the "
                                 "author's own site.",
              .SocialDescription = deck,
              .OriginalURL = str(kEssayURL),
              .AuthorName = "Ambrel Voss",
              .MirrorNote = "A complete mirror; the canonical copy lives on Ambrel's Notebook.",
          },
      .Paragraphs =
          {
              "This essay first appeared on [Ambrel's Notebook](https://ambrelvoss.net/essays/iambic-pentameter/), "
              "which remains its canonical home. It is mirrored here in full.",
              "## The measure",
              "A line of ten, with five of them held strong,\\\n"
              "is all the rule the meter ever asked;\\\n"
              "it walks the way a careful sentence walks\\\n"
              "and lets the weight fall where the meaning falls.",
              "## The work",
              "We build our tools the way we build a line:\\\n"
              "we count, we cut, we read the thing aloud,\\\n"
              "and keep the parts that carry their own weight\\\n"
              "until whatever's left can stand alone.",
              "## The patience",
              "No meter makes a poem, and no plan\\\n"
              "will ship a thing that nobody has tried;\\\n"
              "but five slow beats, repeated without haste,\\\n"
              "have carried English verse four hundred years.",
          },
  };
}

// Returns the seven project entries in the order written, again not sorted by Published. Several
// entries share an instant. For example, three use 15:53:33, which is 15×3600 + 53×60 + 33 = 57213
// seconds past midnight, and two use 21:20:59, which is 76859 seconds past midnight. Relative
// links in actions and paragraphs, such as those under "/projects/", embed other entries' Slug
// values, so renaming a slug means updating every link that spells it out.
std::vector<EditorialProject> EditorialProjects() {
  // Every entry with Actions marks exactly one as Primary, always the first; the rest leave
  // Primary to the member's default. Fields an entry leaves out take their default member
  // initializer or are value-initialized. Examples are Actions in the first entry, CardStatus in
  // the archived deployment-tool entry, and CardName everywhere except the web-packages and
  // observability entries. Facts are written as label and value pairs. Accent does not always
  // match Slug: for three entries it is a shorter form, so code that needs the slug must not read
  // it from Accent.
  return {
      {
          .Key = "project-oskel",
          .ContentID = "content_project_oskel",
          .Slug = "oskel",
          .Title = "Oskel",
          .Summary = "A systems language that keeps memory layout explicit and undefined behaviour out of reach.",
          .Published = utc(2026, 8, 14, 15, 53, 33),
          .Meta =
              ProjectMetadata{
                  .Schema = str(ProjectSchema),
                  .Status = "Experimental language, version 0.3 in design",
                  .CardStatus = "Experimental",
                  .Kicker = "Small core, sharp edges filed down.",
                  .Headline = "Oskel, a small systems language",
                  .Intro = "Oskel is an experiment in how small a systems language can stay while keeping memory "
                           "layout explicit and undefined behaviour out of reach.",
                  .MetaDescription = "Oskel is Ferrolin's experimental systems language: explicit memory layout, no "
                                     "undefined behaviour and a deliberately small core.",
                  .SocialTitle = "Oskel, an experimental systems language",
                  .SocialDescription = "A small systems language with explicit memory layout and no undefined "
                                       "behaviour.",
                  .Accent = "oskel",
                  .BoundaryLabel = "Current boundary",
                  .Facts =
                      {
                          {"Stage", "Experimental; the compiler is not published."},
                          {"Target", "x86-64 and arm64 Linux through a portable C back end."},
                          {"Next", "Version 0.4: modules and a checked standard library."},
                      },
              },
          .Paragraphs =
              {
                  "Oskel is where we try out ideas about systems programming before they are ready to be anyone's "
                  "dependency.",
                  "## Why build it",
                  "Most memory bugs we have fixed came from layout nobody wrote down and behaviour nobody defined. "
                  "Oskel makes both explicit: every structure states its layout, and every operation has one "
                  "defined result.",
                  "## What is demonstrated",
                  "- A compiler that translates Oskel to portable C.\n"
                  "- Checked integer arithmetic, with wrapping spelled out where it is wanted.\n"
                  "- Structures whose layout is part of their type.",
                  "## What is not claimed",
                  "Oskel is not ready for production, has no stable syntax and is not published. Nothing here is a "
                  "promise of dates.",
              },
      },
      {
          .Key = "project-gantrel",
          .ContentID = "content_project_gantrel",
          .Slug = "gantrel",
          .Title = "Gantrel",
          .Summary = "A configurator that maps game controllers to the layouts players actually want.",
          .Published = utc(2026, 8, 22, 18, 33, 48),
          .Meta =
              ProjectMetadata{
                  .Schema = str(ProjectSchema),
                  .Status = "Private alpha for macOS",
                  .CardStatus = "Private alpha",
                  .Kicker = "Every button, your way.",
                  .Headline = "Gantrel, a game-controller configurator",
                  .Intro = "Gantrel lets players remap buttons, calibrate sticks and triggers and keep a profile per "
                           "game, without installing drivers.",
                  .MetaDescription = "Gantrel is Ferrolin's game-controller configurator for macOS: remapping, "
                                     "calibration and per-game profiles, in private alpha.",
                  .SocialTitle = "Gantrel, a game-controller configurator",
                  .SocialDescription = "Remap buttons, calibrate sticks and keep per-game controller profiles.",
                  .Accent = "gantrel",
                  .BoundaryLabel = "Current boundary",
                  .Facts =
                      {
                          {"Stage", "Private alpha"},
                          {"Platform", "macOS 14 and later"},
                          {"Controllers", "Xbox, PlayStation and Switch Pro controllers"},
                          {"Source", "Proprietary, with no public source"},
                      },
                  .Actions =
                      {
                          {.Label = "User guide", .URL = "/projects/gantrel/docs/", .Primary = true},
                          {.Label = "App privacy", .URL = "/projects/gantrel/privacy/"},
                      },
              },
          .Paragraphs =
              {
                  "Gantrel exists because most games ship one controller layout and most players want another.",
                  "## What the alpha does",
                  "- Remaps every button and trigger, per game or for the whole system.\n"
                  "- Calibrates stick dead zones and trigger ranges.\n"
                  "- Saves profiles locally and moves them between machines as plain files.",
                  "## Security and privacy",
                  "Gantrel reads controller input and nothing else. It sends nothing over the network; the details "
                  "are in [the app's privacy statement](/projects/gantrel/privacy/).",
                  "Gantrel is proprietary and has no public source.",
              },
      },
      {
          .Key = "project-brindle-ysmer",
          .ContentID = "content_project_brindle_ysmer",
          .Slug = "brindle-ysmer",
          .Title = "Brindle Ysmer",
          .Summary = "A template engine whose compiler turns typed templates into plain code ahead of time.",
          .Published = utc(2026, 8, 14, 15, 53, 33),
          .Meta =
              ProjectMetadata{
                  .Schema = str(ProjectSchema),
                  .Status = "Release candidate for macOS and Linux",
                  .CardStatus = "Release candidate",
                  .Kicker = "Templates in, fast pages out.",
                  .Headline = "Brindle Ysmer, a compiled template engine",
                  .Intro = "Brindle Ysmer compiles typed templates into plain code before the program runs, so a "
                           "broken template is a build error and every value is escaped by default.",
                  .MetaDescription = "Brindle Ysmer is Ferrolin's compiled template engine: typed templates turned "
                                     "into plain code ahead of time, with escaping by default.",
                  .SocialTitle = "Brindle Ysmer, a compiled template engine",
                  .SocialDescription = "Typed templates compiled into plain code ahead of time.",
                  .Accent = "ysmer",
                  .BoundaryLabel = "Published boundary",
                  .Facts =
                      {
                          {"Version", "v1.0.0-rc1"},
                          {"Platforms", "macOS and Linux"},
                          {"In production", "This site and VKQ Helper"},
                      },
                  .Actions =
                      {
                          {.Label = "Brindle Ysmer site", .URL = str(kYsmerURL), .Primary = true},
                          {.Label = "Downloads", .URL = str(kYsmerDownloadsURL)},
                          {.Label = "Documentation", .URL = str(kYsmerDocsURL)},
                          {.Label = "Source", .URL = str(kYsmerSourceURL)},
                      },
              },
          .Paragraphs =
              {
                  "Brindle Ysmer turns templates into code that the compiler checks like any other code.",
                  "## The problem it solves",
                  "String templates fail at run time, in front of visitors. Compiled templates fail at build time, "
                  "in front of the developer who can fix them.",
                  "## Proof in production",
                  "This site and [VKQ Helper](https://vkq.ferrolin.dev/) render every page through Brindle Ysmer; "
                  "the [migration notes](https://ysmer.ferrolin.dev/notes/vkq-helper-on-ysmer/) tell how the move "
                  "went.",
                  "## Getting it",
                  "```sh\ngo get ferrolin.dev/brindle-ysmer/vintra@v1.0.0-rc1\n"
                  "go install ferrolin.dev/brindle-ysmer/cmd/ysmer@v1.0.0-rc1\n```",
              },
      },
      {
          .Key = "project-loomstead",
          .ContentID = "content_project_loomstead",
          .Slug = "loomstead",
          .Title = "Loomstead web packages",
          .Summary = "A set of small packages for building web servers that stay readable as they grow.",
          .Published = utc(2026, 8, 24, 21, 20, 59),
          .Meta =
              ProjectMetadata{
                  .Schema = str(ProjectSchema),
                  .Status = "Public preview; interfaces may still change",
                  .CardStatus = "Public preview",
                  .Kicker = "Plain parts, sturdy servers.",
                  .CardName = "Loomstead",
                  .Headline = "Loomstead, web packages you adopt one at a time",
                  .Intro = "Loomstead is the set of packages behind Ferrolin's own web servers: a server with sound "
                           "defaults, request guards, observability and a view layer, each usable alone.",
                  .MetaDescription = "Loomstead is Ferrolin's set of Go packages for web servers: sound defaults, "
                                     "visible security boundaries and observability you control.",
                  .SocialTitle = "Loomstead web packages",
                  .SocialDescription = "Small Go packages for web servers that stay readable as they grow.",
                  .Accent = "web",
                  .BoundaryLabel = "Published boundary",
                  .Facts =
                      {
                          {"Module", "ferrolin.dev/web"},
                          {"Release", "v0.1.0-preview.16."},
                          {"Target", "Go 1.23 and later on Linux"},
                          {"Shape", "Independent packages, adopted one at a time"},
                      },
                  .Actions =
                      {
                          {.Label = "Source", .URL = str(kWebSourceURL), .Primary = true},
                          {.Label = "Getting started", .URL = str(kWebDocsURL)},
                          {.Label = "Vigilmoor", .URL = str(kVigilmoorURL)},
                          {.Label = "Brindle Ysmer", .URL = str(kYsmerURL)},
                      },
              },
          .Paragraphs =
              {
                  "Loomstead is what our own web servers are made of, published so that others can take the parts "
                  "they need.",
                  "## One package at a time",
                  "- `web/serve`: an HTTP server with time-outs and graceful shutdown set by default.\n"
                  "- `web/guard`: host checks, security headers and same-origin checks.\n"
                  "- `web/observe`: request logs and metrics that leave out what you did not ask for.\n"
                  "- `web/view`: the view layer, on Brindle Ysmer templates.",
                  "## Observability without collecting everything",
                  "Request logs record the route, status, size and duration, never bodies or cookies. Sending them "
                  "to [Vigilmoor](https://vigilmoor.ferrolin.dev/) is optional.",
                  "## Fetching the preview",
                  "```sh\ngo get ferrolin.dev/web/serve@v0.1.0-preview.16\n"
                  "go get ferrolin.dev/web/observe@v0.1.0-preview.16\n```",
              },
      },
      {
          .Key = "project-vigilmoor",
          .ContentID = "content_project_vigilmoor",
          .Slug = "vigilmoor",
          .Title = "Vigilmoor observability",
          .Summary = "An observability product that turns a service's signals into answers its operators can act on.",
          .Published = utc(2026, 8, 24, 21, 20, 59),
          .Meta =
              ProjectMetadata{
                  .Schema = str(ProjectSchema),
                  .Status = "Private development preview, not yet available",
                  .CardStatus = "Private development preview",
                  .Kicker = "See it early, fix it calmly.",
                  .CardName = "Vigilmoor",
                  .Headline = "Vigilmoor, one reporting plane for a service's evidence",
                  .Intro = "Vigilmoor keeps logs, metrics and traces as preserved evidence and lets operators decide "
                           "what is collected and for how long.",
                  .MetaDescription = "Vigilmoor is Ferrolin's observability product: logs, metrics and traces in "
                                     "one reporting plane, under the operator's own collection policy.",
                  .SocialTitle = "Vigilmoor observability",
                  .SocialDescription = "One reporting plane for logs, metrics and traces, under the operator's "
                                       "control.",
                  .Accent = "vigilmoor",
                  .BoundaryLabel = "Current boundary",
                  .Facts =
                      {
                          {"Stage", "Private development preview"},
                          {"Signals", "Logs, metrics and traces in one reporting plane"},
                          {"Hosting", "Runs on the operator's own machines"},
                          {"Dogfooding", "Watches every Ferrolin service, this site included"},
                      },
                  .Actions =
                      {
                          {.Label = "Vigilmoor site", .URL = str(kVigilmoorURL), .Primary = true},
                          {.Label = "Loomstead", .URL = "/projects/loomstead/"},
                          {.Label = "Brasket", .URL = "/projects/brasket/"},
                      },
              },
          .Paragraphs =
              {
                  "Vigilmoor is the tool we reach for when one of our services misbehaves.",
                  "## One plane for several kinds of evidence",
                  "Logs, metrics and traces land in one store and answer one query language, so an operator "
                  "follows a problem without switching tools.",
                  "## The operator owns the policy",
                  "What is collected, how long it is kept and who may read it are settings of the operator's, not "
                  "defaults of ours.",
                  "Services built on [Loomstead](/projects/loomstead/) and released with "
                  "[Brasket](/projects/brasket/) report to it out of the box.",
              },
      },
      {
          .Key = "project-brasket",
          .ContentID = "content_project_brasket",
          .Slug = "brasket",
          .Title = "Brasket",
          .Summary = "A deployment tool that ships small services through checked candidates and explicit switches.",
          .Published = utc(2026, 8, 14, 19, 33, 9),
          .Meta =
              ProjectMetadata{
                  .Schema = str(ProjectSchema),
                  .Status = "Archived preview",
                  .Kicker = "Reviewed builds, boring releases.",
                  .Headline = "Brasket, deployments for small Go services",
                  .Intro = "Brasket builds a release once, copies it beside the running one and switches hosts "
                           "explicitly. It is archived after its final public preview.",
                  .MetaDescription = "Brasket is Ferrolin's archived deployment tool for small Go services: checked "
                                     "candidates, explicit switches and instant rollbacks.",
                  .SocialTitle = "Brasket, an archived deployment tool",
                  .SocialDescription = "Checked candidates, explicit switches and instant rollbacks for small Go "
                                       "services.",
                  .Accent = "brasket",
                  .BoundaryLabel = "Published boundary",
                  .Facts =
                      {
                          {"Final release", "v0.1.0-preview.3"},
                          {"State", "Archived; no further releases are planned"},
                          {"Module", "ferrolin.dev/brasket"},
                          {"Scope", "Single binaries on a few Linux hosts"},
                      },
                  .Actions =
                      {
                          {.Label = "Source", .URL = str(kBrasketSourceURL), .Primary = true},
                          {.Label = "Final preview release", .URL = str(kBrasketReleaseURL)},
                      },
              },
          .Paragraphs =
              {
                  "Brasket made our small Go deployments boring, which was the point.",
                  "## What the preview proved",
                  "- One build per release, checked once and copied everywhere.\n"
                  "- Explicit switches, one host at a time.\n"
                  "- Rollback to the previous release in one command.",
                  "## Why it is archived",
                  "The ideas now live in our release pipeline itself; the story is in [the release-path note]"
                  "(/news/brasketing-a-faster-safer-release-path/). The source stays available for reading.",
              },
      },
      {
          .Key = "project-vkq-helper",
          .ContentID = "content_project_vkq_helper",
          .Slug = "vkq-helper",
          .Title = "VKQ Helper",
          .Summary = "A game-reference service that answers players' questions from cited sources.",
          .Published = utc(2026, 8, 14, 15, 53, 33),
          .Meta =
              ProjectMetadata{
                  .Schema = str(ProjectSchema),
                  .Status = "Live web service",
                  .CardStatus = "Live service",
                  .Kicker = "Look it up, get back to playing.",
                  .Headline = "VKQ Helper, game answers with sources",
                  .Intro = "VKQ Helper answers players' questions about their games and shows where every answer "
                           "comes from.",
                  .MetaDescription = "VKQ Helper is Ferrolin's game-reference service: answers to players' "
                                     "questions, each with its cited sources.",
                  .SocialTitle = "VKQ Helper",
                  .SocialDescription = "Game answers with their sources, so players can get back to playing.",
                  .Accent = "vkq",
                  .BoundaryLabel = "Public boundary",
                  .Facts =
                      {
                          {"Stage", "Live"},
                          {"Rendering", "Compiled Brindle Ysmer templates"},
                          {"Sources", "Every answer cites where it comes from"},
                      },
                  .Actions =
                      {
                          {.Label = "Open VKQ Helper", .URL = str(kVKQURL), .Primary = true},
                          {.Label = "Sources", .URL = str(kVKQSourcesURL)},
                          {.Label = "Developers", .URL = str(kVKQDevelopersURL)},
                      },
              },
          .Paragraphs =
              {
                  "VKQ Helper exists because game wikis are long and players' evenings are short.",
                  "## What is live",
                  "Search, answers with citations, and a page for every source the service reads.",
                  "## The migration behind it",
                  "Its pages now come from compiled templates; [the migration note]"
                  "(/news/vkq-helper-moves-to-brindle-ysmer/) tells how.",
              },
      },
  };
}
// NOLINTEND(bugprone-suspicious-missing-comma)

}  // namespace tavermoss::content
