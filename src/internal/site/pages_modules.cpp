// The pages a module resolver reads: three bare module-metadata pages and the template
// engine's two product pages, whose heads name each module's repository (go-import) and
// its source-browsing templates (go-source). Module paths are always below the canonical
// host, whatever public origin the server is configured with.
#include "internal/site/public_pages.h"
#include "vintra/writer.h"

#include <string>
#include <utility>

namespace tavermoss::site {
namespace {

using base::Context;
using base::Result;

// Concatenates with no separator, so every suffix passed here starts with a slash; "/web" becomes
// kCanonicalHost followed by "/web". The module path depends only on kCanonicalHost, never on the
// origin a request arrived on.
std::string modulePath(std::string_view below) { return std::string(kCanonicalHost) + std::string(below); }

// The go-import and go-source elements of a module at the root of repository R.
void rootModuleMeta(vintra::Writer& out, const std::string& module, const std::string& repo) {
  // Static markup goes through WriteString as written, while every value built from arguments goes
  // through WriteAttr, which escapes it for the attribute it lands in.
  out.WriteString("<meta name=\"go-import\" content=\"");
  // The go-import content has three space-separated fields: import prefix, version-control system
  // and repository root, for example "M git R" for module M and repository R.
  out.WriteAttr(module + " git " + repo);
  out.WriteString("\">\n<meta name=\"go-source\" content=\"");
  out.WriteAttr(module + " " + repo + " " + repo + "/src/branch/main{/dir} " + repo +
                "/src/branch/main{/dir}/{file}#L{line}");
  out.WriteString("\">\n");
}

// A bare module-metadata page: no style sheet, icon, script or site chrome.
vintra::ComponentFunc bareModulePage(std::string module, std::string product, std::string sentence, std::string repo) {
  // The arguments are moved into the closure, so the returned component owns its strings and can
  // be rendered any number of times. It ignores the Context it is given.
  return [module = std::move(module), product = std::move(product), sentence = std::move(sentence),
          repo = std::move(repo)](const Context&, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    // The head carries only charset and viewport before the module metadata; nothing else is
    // linked.
    out.WriteString(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    rootModuleMeta(out, module, repo);
    out.WriteString("<meta name=\"description\" content=\"");
    out.WriteAttr("Vanity import metadata for Ferrolin " + product + ".");
    // noindex and nofollow keep crawlers from indexing these metadata pages or following the
    // repository link.
    out.WriteString("\">\n<meta name=\"robots\" content=\"noindex, nofollow\">\n<title>");
    // The title text goes through the RCDATA writer, which escapes for title content rather than
    // for ordinary body text.
    out.WriteRCDATA("Ferrolin " + product + " module metadata");
    out.WriteString("</title>\n</head>\n<body>\n<main>\n<h1>");
    out.WriteText("Ferrolin " + product);
    out.WriteString("</h1>\n");
    // An empty sentence drops the whole paragraph, not just its text; BrasketProject passes "" and
    // so gets a page with no descriptive paragraph.
    if (!sentence.empty()) {
      out.WriteString("<p>");
      out.WriteText(sentence);
      out.WriteString("</p>\n");
    }
    // The visible link text is fixed whatever repo holds; only the href follows the argument,
    // escaped by WriteURL.
    out.WriteString("<p>The canonical source is kept on Ferrolin's own code host: <a href=\"");
    out.WriteURL(repo);
    out.WriteString("\">code.ferrolin.dev</a>.</p>\n</main>\n</body>\n</html>\n");
    // The individual writes above are not checked one by one; the component's result is whatever
    // out.Err() reports once the last write is done.
    return out.Err();
  };
}

// Shared by both product pages and written with WriteString, so it must stay a same-origin path:
// their Content-Security-Policy allows style sheets only from 'self'.
constexpr std::string_view kProductStyleSheet = "/brindle-ysmer/assets/site.css";

}  // namespace

// The repository comes from the view's SourceURL, so the go-import target follows configuration
// while the module path stays under kCanonicalHost.
vintra::ComponentFunc WebModule(WebModuleView v) {
  return bareModulePage(modulePath("/web"), "Loomstead",
                        "Loomstead is a set of small Go packages for web servers that stay readable as they grow.",
                        std::move(v.SourceURL));
}

// Built the same way as WebModule: a fixed module path, a fixed sentence and the view's SourceURL
// as repository.
vintra::ComponentFunc VigilmoorModule(VigilmoorModuleView v) {
  return bareModulePage(modulePath("/vigilmoor"), "Vigilmoor",
                        "Vigilmoor keeps a service's logs, metrics and traces as evidence under the operator's own "
                        "collection policy.",
                        std::move(v.SourceURL));
}

// Unlike the other two bare pages, the repository here is the kBrasketRepository constant, not a
// view field, and the empty sentence leaves out the descriptive paragraph.
vintra::ComponentFunc BrasketProject() {
  return bareModulePage(modulePath("/brasket"), "Brasket", "", std::string(kBrasketRepository));
}

// Unlike the bare pages, this page adds release-status metadata, a Content-Security-Policy, a
// canonical link, the shared style sheet, site chrome and the footer. The module metadata still
// points at the view's RepositoryURL.
vintra::ComponentFunc YsmerProject(YsmerProjectView v) {
  return [v = std::move(v)](const Context& ctx, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    out.WriteString(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    rootModuleMeta(out, modulePath("/brindle-ysmer"), v.RepositoryURL);
    // kYsmerReleaseVersion is written on this page three times, in this meta element, in the
    // status strip and in the status section, so changing the constant changes all three together.
    out.WriteString("<meta name=\"ysmerkin-release-status\" content=\"");
    out.WriteString(kYsmerReleaseVersion);
    out.WriteString(
        "\">\n<meta name=\"description\" content=\"Brindle Ysmer compiles typed .vintra templates into plain code "
        "ahead of time; the small vintra runtime renders them in production.\">\n"
        "<meta name=\"theme-color\" content=\"#251849\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'self'; img-src "
        "'self'; base-uri 'none'; form-action 'none'\">\n"
        "<title>Brindle Ysmer \xE2\x80\x94 compiled templates, small runtime</title>\n"
        "<link rel=\"canonical\" href=\"");
    out.WriteURL(v.CanonicalURL);
    out.WriteString("\">\n<link rel=\"stylesheet\" href=\"");
    out.WriteString(kProductStyleSheet);
    // The skip link targets #main, which is the id given to the main element further down.
    out.WriteString(
        "\">\n</head>\n<body>\n<a class=\"skip-link\" href=\"#main\">Skip to content</a>\n"
        "<header class=\"masthead\">\n<p class=\"status-strip\" role=\"status\">Release candidate ");
    out.WriteString(kYsmerReleaseVersion);
    // The wordmark pre has role="img" and an aria-label, so assistive technology reads the label
    // rather than the drawing characters.
    out.WriteString(
        " is out for macOS and Linux.</p>\n"
        "<p class=\"eyebrow\">A Ferrolin project</p>\n"
        "<pre class=\"wordmark\" role=\"img\" aria-label=\"Brindle Ysmer\">\n"
        " ___ ___ ___ _  _ ___  _    ___  __   _____ __  __ ___ ___\n"
        "| _ ) _ \\_ _| \\| |   \\| |  | __| \\ \\ / / __|  \\/  | __| _ \\\n"
        "| _ \\   /| || .` | |) | |__| _|   \\ V /\\__ \\ |\\/| | _||   /\n"
        "|___/_|_\\___|_|\\_|___/|____|___|   |_| |___/_|  |_|___|_|_\\\n"
        "</pre>\n"
        "<h1>Templates that fail the build, not the page</h1>\n"
        "<p class=\"lead\">Brindle Ysmer compiles typed <code>.vintra</code> templates into plain code before "
        "your program runs. What reaches production is ordinary code and one small runtime.</p>\n"
        "<nav class=\"masthead-links\" aria-label=\"Project\">\n<a href=\"");
    out.WriteURL(v.RepositoryURL);
    // The #status link targets the section whose id is "status" below. The template sample is
    // already entity-escaped in the literal because WriteString writes it unchanged.
    out.WriteString(
        "\">Source repository</a>\n<a href=\"#status\">Release status</a>\n</nav>\n"
        "<p class=\"note\">An outside mirror of the repository exists for convenience; issues and contributions "
        "stay on the canonical host.</p>\n</header>\n"
        "<main id=\"main\">\n"
        "<section class=\"panel\" aria-labelledby=\"sample-heading\">\n<h2 id=\"sample-heading\">A component</h2>\n"
        "<pre><code>{{ component Greeting(name string) }}\n"
        "  &lt;p class=&#34;greeting&#34;&gt;Hello, {{ name }}!&lt;/p&gt;\n"
        "{{ end }}\n</code></pre>\n"
        "<p>Every value is escaped for the place it lands in; a misspelt field is a compile error.</p>\n"
        "</section>\n"
        "<section class=\"panel\" aria-labelledby=\"split-heading\">\n"
        "<h2 id=\"split-heading\">Compiler at development time, runtime in production</h2>\n"
        "<ol>\n<li><code>ysmerkin</code>, the compiler, reads your templates while you build.</li>\n"
        "<li>It writes one ordinary source file per component, checked by your own compiler.</li>\n"
        "<li><code>vintra</code>, the runtime, gives those files their escaping writers and nothing "
        "more.</li>\n</ol>\n</section>\n"
        "<section class=\"panel\" aria-labelledby=\"origin-heading\">\n<h2 id=\"origin-heading\">Where it came "
        "from</h2>\n<p>We wrote it for our own sites after one too many pages broke on a typo; it now renders this "
        "site and VKQ Helper.</p>\n</section>\n"
        "<section class=\"panel\" id=\"status\" aria-labelledby=\"status-heading\">\n<h2 id=\"status-heading\">"
        "Release status</h2>\n<p>The first release candidate, ");
    out.WriteString(kYsmerReleaseVersion);
    out.WriteString(
        ", ships native compiler builds for macOS and Linux. The interfaces are frozen until the final "
        "release.</p>\n</section>\n"
        "<section class=\"panel\" aria-labelledby=\"naming-heading\">\n<h2 id=\"naming-heading\">Names</h2>\n"
        "<dl>\n<dt>Brindle Ysmer</dt><dd>the project</dd>\n"
        "<dt><code>ysmerkin</code></dt><dd>the compiler command</dd>\n"
        "<dt><code>.vintra</code></dt><dd>the template file suffix</dd>\n"
        "<dt><code>vintra</code></dt><dd>the runtime</dd>\n"
        "<dt>Oskel</dt><dd>the maker's systems language</dd>\n</dl>\n</section>\n"
        "</main>\n");
    // The footer component is rendered through this writer with the page's Context, after main
    // closes and before body closes.
    out.Render(ctx, YsmerFooter({
                        .Lead = "Brindle Ysmer is made by Ferrolin, a small software studio.",
                        .FinePrint = "The compiler is licensed under the Apache License 2.0, the runtime under the "
                                     "MIT License, and the examples are in the public domain.",
                    }));
    out.WriteString("</body>\n</html>\n");
    return out.Err();
  };
}

// Describes a nested module that lives in the "vintra" subdirectory of the project repository, so
// it cannot use rootModuleMeta, which maps a module onto the repository root.
vintra::ComponentFunc VintraRuntime(VintraRuntimeView v) {
  return [v = std::move(v)](const Context& ctx, vintra::Sink& sink) -> Result<void> {
    vintra::Writer out(sink);
    const std::string module = modulePath("/brindle-ysmer/vintra");
    // The repository comes from the kYsmerRepository constant, while YsmerProject takes its
    // repository from the view; the two pages can name different repositories if these differ.
    const std::string repo(kYsmerRepository);
    out.WriteString(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"go-import\" content=\"");
    // The fourth go-import field names the subdirectory holding the module inside the repository
    // root: "M git R vintra".
    out.WriteAttr(module + " git " + repo + " vintra");
    out.WriteString("\">\n<meta name=\"go-source\" content=\"");
    out.WriteAttr(module + " " + repo + "/src/branch/main/vintra " + repo + "/src/branch/main/vintra{/dir} " + repo +
                  "/src/branch/main/vintra{/dir}/{file}#L{line}");
    out.WriteString("\">\n<meta name=\"ysmerkin-release-status\" content=\"");
    out.WriteString(kYsmerReleaseVersion);
    out.WriteString(
        "\">\n<meta name=\"description\" content=\"vintra is the small runtime that Brindle Ysmer's generated "
        "components render with.\">\n"
        "<meta name=\"theme-color\" content=\"#251849\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'self'; base-uri "
        "'none'; form-action 'none'\">\n"
        "<title>vintra \xE2\x80\x94 the Brindle Ysmer runtime</title>\n"
        "<link rel=\"canonical\" href=\"");
    out.WriteURL(v.CanonicalURL);
    out.WriteString("\">\n<link rel=\"stylesheet\" href=\"");
    out.WriteString(kProductStyleSheet);
    out.WriteString(
        "\">\n</head>\n<body>\n<a class=\"skip-link\" href=\"#main\">Skip to content</a>\n"
        "<header class=\"masthead masthead--compact\">\n<p class=\"status-strip\" role=\"status\">First public "
        "release: ");
    out.WriteString(kYsmerReleaseVersion);
    out.WriteString(
        "</p>\n<p class=\"eyebrow\">Part of Brindle Ysmer</p>\n<h1>vintra, the runtime</h1>\n"
        "<p class=\"lead\">The nested module <code>");
    // The module path is text here, so it is escaped with WriteText rather than WriteAttr.
    out.WriteText(module);
    out.WriteString(
        "</code> holds the escaping writers and the component interface that generated code uses.</p>\n"
        "</header>\n<main id=\"main\">\n"
        "<section class=\"panel\" aria-labelledby=\"release-heading\">\n<h2 id=\"release-heading\">First public "
        "release</h2>\n<p>The first public release is available under the tag <code>vintra/");
    out.WriteString(kYsmerReleaseVersion);
    out.WriteString("</code>:</p>\n<pre><code>go get ");
    out.WriteText(module);
    out.WriteString("@");
    out.WriteString(kYsmerReleaseVersion);
    out.WriteString("\n</code></pre>\n<p><a href=\"");
    out.WriteURL(v.ProjectURL);
    out.WriteString("\">Back to Brindle Ysmer</a> \xC2\xB7 <a href=\"");
    out.WriteURL(v.RuntimeSourceURL);
    out.WriteString("\">The runtime's source</a></p>\n</section>\n</main>\n");
    // An empty FinePrint is passed; how the footer treats it is up to YsmerFooter.
    out.Render(ctx, YsmerFooter({.Lead = "vintra is part of Brindle Ysmer, made by Ferrolin.", .FinePrint = {}}));
    out.WriteString("</body>\n</html>\n");
    return out.Err();
  };
}

}  // namespace tavermoss::site
