// The fixed project pages and the controller app's guide and privacy statement. Each
// project's stage, name, introduction and descriptions come from its reviewed editorial
// text; the sections and their links are written here.
#include "internal/content/editorial_texts.h"
#include "internal/site/pages_fixed.h"
#include "internal/site/public_pages.h"

#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// Both the project pages and gantrelSubPage use this crumb list; gantrelSubPage takes its first
// element and appends a second crumb.
const std::vector<Crumb> kProjectsCrumb = {{.Label = "Projects", .URL = "/projects/"}};

// Same lookup rule as the notes: the first exact slug match is moved out, and a missing slug gives
// an empty project rather than an error.
content::EditorialProject editorialProject(std::string_view slug) {
  for (content::EditorialProject& p : content::EditorialProjects()) {
    if (p.Slug == slug) return std::move(p);
  }
  return {};
}

// The accent becomes a class modifier: "gantrel" gives class "project-hero project-hero--gantrel",
// and an empty accent leaves a bare "project-hero--". Label, name and intro are escaped as text.
void writeHero(vintra::Writer& out, std::string_view accent, std::string_view label, std::string_view name,
               std::string_view intro) {
  out.WriteString("<header class=\"");
  out.WriteAttr("project-hero project-hero--" + std::string(accent));
  out.WriteString("\">\n<p class=\"label\">");
  out.WriteText(label);
  out.WriteString("</p>\n<h1>");
  out.WriteText(name);
  out.WriteString("</h1>\n<p class=\"intro\">");
  out.WriteText(intro);
  out.WriteString("</p>\n</header>\n");
}

// A project page: its editorial hero and descriptions around the sections that body writes.
using bodyFunc = void (*)(vintra::Writer&, const PageView&);

// The editorial status is shown as the hero's label, and the card name, falling back to the title,
// is used both as the h1 and as the short name.
vintra::ComponentFunc projectPage(PageView v, std::string_view slug, bodyFunc body) {
  const content::EditorialProject p = editorialProject(slug);
  const std::string name = p.Meta.CardNameOr(p.Title);
  const std::string accent = p.Meta.Accent;
  const std::string status = p.Meta.Status;
  const std::string intro = p.Meta.IntroOr(p.Summary);
  // The component keeps its own copy of the view for the body's link URLs, since v itself is moved
  // into RenderFixedPage.
  PageView links = v;
  vintra::ComponentFunc article = [=](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<article class=\"project-page\">\n");
    writeHero(out, accent, status, name, intro);
    body(out, links);
    out.WriteString("</article>\n");
    return out.Err();
  };
  // The page title and the social title both use SocialTitleOr, so the browser title follows the
  // social title when one is set.
  return RenderFixedPage(std::move(v), {
                                           .Title = p.Meta.SocialTitleOr(p.Title),
                                           .Description = p.Meta.MetaDescriptionOr(p.Summary),
                                           .OGType = "website",
                                           .OGTitle = p.Meta.SocialTitleOr(p.Title),
                                           .OGDescription = p.Meta.SocialDescriptionOr(p.Summary),
                                           .Crumbs = kProjectsCrumb,
                                           .ShortName = name,
                                           .Article = std::move(article),
                                       });
}

// ---- the seven project pages ----

void oskelBody(vintra::Writer& out, const PageView&) {
  OpenSection(out, "oskel-why", "Why build a language");
  out.WriteString(
      "<p>Most memory bugs we have fixed came from layout nobody wrote down and behaviour nobody defined. Oskel "
      "tries to make both explicit while staying small enough to learn in a weekend.</p>\n");
  CloseSection(out);
  OpenSection(out, "oskel-demonstrated", "What is demonstrated");
  out.WriteString(
      "<ul>\n<li>A compiler that translates Oskel to portable C.</li>\n"
      "<li>Checked integer arithmetic, with wrapping spelled out where it is wanted.</li>\n"
      "<li>Structures whose memory layout is part of their type.</li>\n</ul>\n");
  CloseSection(out);
  OpenSection(out, "oskel-not-claimed", "What is not claimed");
  out.WriteString(
      "<p>Oskel is not ready for production, its syntax is not stable and its compiler is not published. Nothing "
      "on this page is a promise of dates.</p>\n");
  CloseSection(out);
  OpenSection(out, "oskel-next", "Where version 0.4 goes");
  out.WriteString(
      "<p>The next version adds modules and a standard library whose every function states its failure cases "
      "in its type.</p>\n");
  CloseSection(out);
  WriteActions(out, {{"All projects", "/projects/", "oskel"}, {"Development notes", "/news/", ""}});
}

void gantrelBody(vintra::Writer& out, const PageView& v) {
  OpenSection(out, "gantrel-why", "Why the app exists");
  out.WriteString(
      "<p>Most games ship one controller layout and most players want another. Gantrel keeps a layout per game "
      "without drivers or background services.</p>\n");
  CloseSection(out);
  OpenSection(out, "gantrel-alpha", "What the alpha does");
  out.WriteString(
      "<ul>\n<li>Remaps every button and trigger, per game or for the whole system.</li>\n"
      "<li>Calibrates stick dead zones and trigger ranges.</li>\n"
      "<li>Keeps profiles as plain files that move between machines.</li>\n</ul>\n");
  CloseSection(out);
  OpenSection(out, "gantrel-games", "Game compatibility");
  out.WriteString(
      "<p>Games that read the system gamepad see Gantrel's layout directly; games with their own controller code "
      "can be pointed at the game path instead. The user guide explains both.</p>\n");
  CloseSection(out);
  OpenSection(out, "gantrel-security", "Security");
  out.WriteString(
      "<p>Gantrel reads controller input and nothing else, and sends nothing over the network. The privacy "
      "statement lists exactly what it keeps.</p>\n");
  CloseSection(out);
  OpenSection(out, "gantrel-availability", "Availability");
  // Availability depends only on whether a store URL is configured. If it is, the page shows the
  // store listing and the user guide; if it is empty, it shows the private-alpha notice with the
  // guide and the privacy links.
  if (!v.GantrelAppStoreURL.empty()) {
    out.WriteString("<p>Gantrel is available from its store listing.</p>\n");
    WriteActions(out,
                 {{"Store listing", v.GantrelAppStoreURL, "gantrel"}, {"User guide", "/projects/gantrel/docs/", ""}});
  } else {
    out.WriteString(
        "<p class=\"notice\"><strong>Private alpha.</strong> Gantrel is tested by a small group of players and is "
        "not yet offered to the public.</p>\n");
    WriteActions(
        out, {{"User guide", "/projects/gantrel/docs/", "gantrel"}, {"App privacy", "/projects/gantrel/privacy/", ""}});
  }
  CloseSection(out);
  OpenSection(out, "gantrel-source", "Source");
  out.WriteString("<p>Gantrel is proprietary software; it has no public source.</p>\n");
  CloseSection(out);
}

void ysmerBody(vintra::Writer& out, const PageView& v) {
  OpenSection(out, "ysmer-problem", "The problem it solves");
  out.WriteString(
      "<p>String templates fail at run time, in front of visitors. Brindle Ysmer compiles templates into plain "
      "code, so a broken template fails the build in front of the developer who can fix it, and every value is "
      "escaped unless it says otherwise.</p>\n");
  CloseSection(out);
  OpenSection(out, "ysmer-production", "Proof in production");
  out.WriteString("<p>This site and VKQ Helper render every page through it; ");
  WriteLink(out, v.YsmerMigrationURL, "the migration notes", "text-link");
  out.WriteString(" tell how the move went.</p>\n");
  CloseSection(out);
  OpenSection(out, "ysmer-release", "Native release evidence");
  out.WriteString(
      "<p>The first release candidate ships checksummed builds for macOS and Linux from one reviewed "
      "pipeline: see ");
  WriteLink(out, v.YsmerDownloadsURL, "the downloads", "text-link");
  out.WriteString(" and ");
  WriteLink(out, "/news/brindle-ysmer-v1-rc1-reaches-macos-and-linux/", "the release note", "text-link");
  out.WriteString(".</p>\n");
  CloseSection(out);
  OpenSection(out, "ysmer-tooling", "Editor tooling");
  out.WriteString("<p>Syntax highlighting and diagnostics for <code>.vintra</code> files live in ");
  WriteLink(out, v.YsmerToolingURL, "their own repository", "text-link");
  out.WriteString(".</p>\n");
  CloseSection(out);
  OpenSection(out, "ysmer-learning", "Learning it");
  out.WriteString("<p>");
  WriteLink(out, v.YsmerTutorialURL, "The tutorial", "text-link");
  out.WriteString(" builds a small site step by step; its code is in ");
  WriteLink(out, v.YsmerTutorialRepo, "the tutorial repository", "text-link");
  out.WriteString(".</p>\n");
  CloseSection(out);
  OpenSection(out, "ysmer-install", "Getting it");
  // The go get line and the go install line both take kYsmerReleaseVersion, so they always name
  // the same version.
  out.WriteString("<pre><code>go get ferrolin.dev/brindle-ysmer/vintra@");
  out.WriteString(kYsmerReleaseVersion);
  out.WriteString("\ngo install ferrolin.dev/brindle-ysmer/cmd/ysmerkin@");
  out.WriteString(kYsmerReleaseVersion);
  out.WriteString("\n</code></pre>\n");
  CloseSection(out);
  WriteActions(out, {{"Brindle Ysmer site", v.YsmerURL, "ysmer"},
                     {"Downloads", v.YsmerDownloadsURL, ""},
                     {"Documentation", v.YsmerDocsURL, ""},
                     {"Source", v.YsmerSourceURL, ""}});
}

void loomsteadBody(vintra::Writer& out, const PageView& v) {
  // This lookup runs on every render of the page, separately from the lookup projectPage makes
  // when the component is built.
  const content::EditorialProject p = editorialProject("loomstead");
  out.WriteString("<aside class=\"detail-aside\" aria-label=\"Published boundary\">\n<p class=\"label\">");
  out.WriteText(p.Meta.BoundaryLabel);
  out.WriteString("</p>\n");
  // Each fact's label is followed by a colon, so "License" renders as "License:". With no facts
  // the aside holds only the boundary label.
  for (const content::ProjectFact& fact : p.Meta.Facts) {
    out.WriteString("<p><strong>");
    out.WriteText(fact.Label + ":");
    out.WriteString("</strong> ");
    out.WriteText(fact.Value);
    out.WriteString("</p>\n");
  }
  out.WriteString("</aside>\n");
  OpenSection(out, "loomstead-adopt", "Adopt one package at a time");
  out.WriteString(
      "<ul>\n<li><code>web/serve</code>: an HTTP server with time-outs and graceful shutdown set by default.</li>\n"
      "<li><code>web/guard</code>: host checks, security headers and same-origin checks.</li>\n"
      "<li><code>web/observe</code>: request logs and metrics that leave out what you did not ask for.</li>\n"
      "<li><code>web/view</code>: the view layer, on Brindle Ysmer templates.</li>\n</ul>\n");
  CloseSection(out);
  OpenSection(out, "loomstead-observability", "Observability without collecting everything");
  out.WriteString(
      "<p>Request logs record the route, status, size and duration, never bodies or cookies. Sending them to "
      "Vigilmoor is a choice, not a default.</p>\n");
  CloseSection(out);
  OpenSection(out, "loomstead-security", "Security boundaries you can see");
  out.WriteString(
      "<p>Every guard is a named step in the handler chain, so a reader of the code sees which checks a request "
      "passed before it reached the page.</p>\n");
  CloseSection(out);
  OpenSection(out, "loomstead-view", "The view layer");
  // The versions in these install lines are fixed here and do not follow kYsmerReleaseVersion.
  out.WriteString(
      "<p>Pages are compiled templates: a missing field is a build error and every value is escaped.</p>\n"
      "<pre><code>go get ferrolin.dev/web/serve@v0.1.0-preview.16\n"
      "go get ferrolin.dev/web/observe@v0.1.0-preview.16\n</code></pre>\n");
  CloseSection(out);
  WriteActions(out, {{"Source", v.WebSourceURL, ""},
                     {"Getting started", v.WebDocsURL, ""},
                     {"Vigilmoor", v.VigilmoorURL, ""},
                     {"Brindle Ysmer", v.YsmerURL, "ysmer"}});
}

// Two of the three actions are site paths; only the first link comes from the view.
void vigilmoorBody(vintra::Writer& out, const PageView& v) {
  OpenSection(out, "vigilmoor-plane", "One reporting plane for several kinds of evidence");
  out.WriteString(
      "<p>Logs, metrics and traces land in one store and answer one query language, so an operator follows a "
      "problem without switching tools.</p>\n");
  CloseSection(out);
  OpenSection(out, "vigilmoor-series", "Time series as a view of preserved evidence");
  out.WriteString(
      "<p>Graphs are computed from the records kept, not kept instead of them: when a graph looks wrong, the "
      "evidence behind it is still there to read.</p>\n");
  CloseSection(out);
  OpenSection(out, "vigilmoor-policy", "The operator owns the collection policy");
  out.WriteString(
      "<p>What is collected, how long it is kept and who may read it are the operator's settings, not "
      "defaults of ours.</p>\n");
  CloseSection(out);
  OpenSection(out, "vigilmoor-dogfood", "Dogfooding");
  out.WriteString("<p>Vigilmoor watches every Ferrolin service, this site included.</p>\n");
  CloseSection(out);
  WriteActions(out, {{"Vigilmoor site", v.VigilmoorURL, ""},
                     {"Loomstead", "/projects/loomstead/", "web"},
                     {"Brasket", "/projects/brasket/", "brasket"}});
}

// Both actions and the evidence link come from view fields, so empty fields produce empty hrefs.
void brasketBody(vintra::Writer& out, const PageView& v) {
  OpenSection(out, "brasket-why", "Why it was built");
  out.WriteString(
      "<p>Our small Go services needed releases we could review and roll back without thinking, and none of "
      "them needed an orchestrator.</p>\n");
  CloseSection(out);
  OpenSection(out, "brasket-proves", "What the preview proves");
  out.WriteString(
      "<ul>\n<li>One build per release, checked once and copied everywhere.</li>\n"
      "<li>Explicit switches, one host at a time.</li>\n"
      "<li>Rollback to the previous release in one command.</li>\n</ul>\n");
  CloseSection(out);
  OpenSection(out, "brasket-evidence", "Dogfood evidence");
  out.WriteString("<p>Every claim above is backed by a recorded release of our own, listed in ");
  WriteLink(out, v.BrasketEvidenceURL, "the evidence document", "text-link");
  out.WriteString(".</p>\n");
  CloseSection(out);
  OpenSection(out, "brasket-limits", "Stated limits");
  out.WriteString(
      "<p>Brasket does not schedule containers, manage secrets or scale anything, and it is archived: no further "
      "releases are planned.</p>\n");
  CloseSection(out);
  WriteActions(out, {{"Source", v.BrasketSourceURL, "brasket"}, {"Final preview release", v.BrasketReleaseURL, ""}});
}

// The migration note link is a fixed site path, while the three actions come from the view.
void vkqBody(vintra::Writer& out, const PageView& v) {
  OpenSection(out, "vkq-why", "Why it exists");
  out.WriteString("<p>Game wikis are long and players' evenings are short.</p>\n");
  CloseSection(out);
  OpenSection(out, "vkq-live", "What is live");
  out.WriteString("<p>Search, answers with citations, and a page for every source the service reads.</p>\n");
  CloseSection(out);
  OpenSection(out, "vkq-next", "Where it is going");
  out.WriteString("<p>More games, and a way for players to flag an answer whose source has changed.</p>\n");
  CloseSection(out);
  OpenSection(out, "vkq-migration", "The migration behind it");
  out.WriteString("<p>Its pages now come from compiled Brindle Ysmer templates; ");
  WriteLink(out, "/news/vkq-helper-moves-to-brindle-ysmer/", "the migration note", "text-link");
  out.WriteString(" tells how.</p>\n");
  CloseSection(out);
  WriteActions(
      out,
      {{"Open VKQ Helper", v.VKQURL, "vkq"}, {"Sources", v.VKQSourcesURL, ""}, {"Developers", v.VKQDevelopersURL, ""}});
}

// ---- the controller app's guide and privacy statement ----

vintra::ComponentFunc gantrelSubPage(PageView v, const std::string& title, std::string shortName,
                                     const std::string& label, const std::string& description, bodyFunc body) {
  PageView links = v;
  vintra::ComponentFunc article = [=](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString("<article class=\"project-page\">\n");
    writeHero(out, "gantrel", label, title, description);
    body(out, links);
    out.WriteString("</article>\n");
    return out.Err();
  };
  return RenderFixedPage(std::move(v),
                         {
                             .Title = title,
                             .Description = description,
                             .OGType = "article",
                             .Crumbs = {kProjectsCrumb[0], {.Label = "Gantrel", .URL = "/projects/gantrel/"}},
                             .ShortName = std::move(shortName),
                             .Article = std::move(article),
                         });
}

// Ignores the view; every link is a fixed site path.
void gantrelDocsBody(vintra::Writer& out, const PageView&) {
  OpenSection(out, "docs-connect", "Connecting a controller");
  out.WriteString(
      "<p>Connect the controller by cable or pair it in the system's Bluetooth settings, then open Gantrel: it "
      "appears in the sidebar with its name and battery level.</p>\n");
  CloseSection(out);
  OpenSection(out, "docs-mapping", "Mapping buttons");
  out.WriteString(
      "<p>Select a button on the drawing of the controller and press the button it should become. Changes apply "
      "at once; undo reverts the last one.</p>\n");
  CloseSection(out);
  OpenSection(out, "docs-calibration", "Calibrating sticks and triggers");
  out.WriteString(
      "<p>Move each stick in slow circles and press each trigger fully; Gantrel records the ranges and suggests "
      "dead zones you can adjust.</p>\n");
  CloseSection(out);
  OpenSection(out, "docs-game-path", "Choosing the game path");
  out.WriteString(
      "<p>For games with their own controller code, add the game's application in the profile so Gantrel applies "
      "the layout only while that game runs.</p>\n");
  CloseSection(out);
  OpenSection(out, "docs-system-gamepad", "The system gamepad");
  out.WriteString("<p>Games that read the system gamepad see the mapped layout without any further setting.</p>\n");
  CloseSection(out);
  OpenSection(out, "docs-profiles", "Saving, moving and backing up profiles");
  out.WriteString(
      "<p>Profiles are plain files in the app's folder. Copy them to another machine or into your backups; "
      "Gantrel reads them back unchanged.</p>\n");
  CloseSection(out);
  OpenSection(out, "docs-help", "Further help");
  out.WriteString("<p>The privacy statement explains what the app keeps; the project page has the app's status.</p>\n");
  CloseSection(out);
  WriteActions(out, {{"Gantrel", "/projects/gantrel/", "gantrel"}, {"App privacy", "/projects/gantrel/privacy/", ""}});
}

// Ignores the view; like the guide, it ends with links to the project page and the other sub-page.
void gantrelPrivacyBody(vintra::Writer& out, const PageView&) {
  OpenSection(out, "privacy-input", "Controller input");
  out.WriteString(
      "<p>Gantrel reads button, stick and trigger input to apply your layout. Input is processed on your machine "
      "and never recorded.</p>\n");
  CloseSection(out);
  OpenSection(out, "privacy-profiles", "Local profile data");
  out.WriteString("<p>Profiles hold your mappings and calibrations, stored only in the app's folder.</p>\n");
  CloseSection(out);
  OpenSection(out, "privacy-network", "Network use and other apps");
  out.WriteString(
      "<p>Gantrel makes no network connections and shares nothing with other apps beyond the mapped input they "
      "receive as a gamepad.</p>\n");
  CloseSection(out);
  OpenSection(out, "privacy-children", "Children and family use");
  out.WriteString("<p>Because nothing is collected, nothing about children is collected either.</p>\n");
  CloseSection(out);
  OpenSection(out, "privacy-changes", "Changes");
  out.WriteString("<p>A change to this statement is published here before the app version it applies to.</p>\n");
  CloseSection(out);
  OpenSection(out, "privacy-questions", "Questions");
  out.WriteString("<p>Questions about privacy reach the studio through the contact details in the app.</p>\n");
  CloseSection(out);
  WriteActions(out, {{"Gantrel", "/projects/gantrel/", "gantrel"}, {"User guide", "/projects/gantrel/docs/", ""}});
}

}  // namespace

// Each slug must match an editorial project's Slug; a mismatch builds a page with an empty hero
// and empty descriptions instead of failing.
vintra::ComponentFunc ProjectOskel(PageView v) { return projectPage(std::move(v), "oskel", oskelBody); }
vintra::ComponentFunc ProjectGantrel(PageView v) { return projectPage(std::move(v), "gantrel", gantrelBody); }
vintra::ComponentFunc ProjectYsmer(PageView v) { return projectPage(std::move(v), "brindle-ysmer", ysmerBody); }
vintra::ComponentFunc ProjectLoomstead(PageView v) { return projectPage(std::move(v), "loomstead", loomsteadBody); }
vintra::ComponentFunc ProjectVigilmoor(PageView v) { return projectPage(std::move(v), "vigilmoor", vigilmoorBody); }
vintra::ComponentFunc ProjectBrasket(PageView v) { return projectPage(std::move(v), "brasket", brasketBody); }
vintra::ComponentFunc ProjectVKQ(PageView v) { return projectPage(std::move(v), "vkq-helper", vkqBody); }

// The short name and the hero label are both "User guide", while the longer title heads the page.
vintra::ComponentFunc GantrelDocs(PageView v) {
  return gantrelSubPage(std::move(v), "Gantrel user guide", "User guide", "User guide",
                        "How to connect, map, calibrate and keep your controllers with Gantrel.", gantrelDocsBody);
}

vintra::ComponentFunc GantrelPrivacy(PageView v) {
  return gantrelSubPage(std::move(v), "Gantrel privacy statement", "Privacy", "App privacy",
                        "What the Gantrel app reads, what it keeps on your machine, and what it never sends.",
                        gantrelPrivacyBody);
}

}  // namespace tavermoss::site
