// Markdown bodies of realistic shape for tests and benchmarks: sections with headings,
// prose with emphasis, code spans and links, lists, code blocks, quotations and text that
// needs escaping. Deterministic: the same arguments always give the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavermoss::content::sample {

// A Markdown body of about target bytes; n varies the wording.
inline std::string Markdown(int n, std::size_t target) {
  static constexpr std::array<std::string_view, 6> kSentences = {
      "Every release of the studio's services now goes through the same three steps: build once, check the "
      "candidate where it will run, and switch traffic explicitly. ",
      "A release that is rebuilt for each host is several releases that happen to share a version number; "
      "building once means that what was tested is what runs. ",
      "The operator's log keeps the time, the person & the checksum of each step, so \"what happened\" is read "
      "back rather than guessed at any hour (when 2 < 3 & 4 > 1). ",
      "Small services stay boring when their failure modes are written down — and rehearsed — before the first "
      "customer ever meets them. ",
      "We measure the cold start, the memory of a request and the p99 of a page, then decide; an opinion "
      "without a figure is a résumé item, not an engineering choice. ",
      "See [the project page](/projects/brasket/) and [the evidence](https://code.ferrolin.dev/ferrolin/brasket/"
      "src/branch/main/EVIDENCE.md) for the details behind `brasket switch`. ",
  };
  std::string md = "An introduction to note " + std::to_string(n) + ": " + std::string(kSentences[n % 6]) +
                   std::string(kSentences[(n + 1) % 6]) + "\n\n";
  for (int section = 1; md.size() < target; ++section) {
    md += "## Part " + std::to_string(section) + " of the story\n\n";
    for (int p = 0; p < 3; ++p) {
      md += std::string(kSentences[(n + section + p) % 6]) + "It holds **for every host** and *most* weeks. " +
            std::string(kSentences[(n + section + p + 2) % 6]) + "\n\n";
    }
    switch ((n + section) % 4) {
      case 0:
        md +=
            "- One archive per release, with its **SHA-256** recorded next to it.\n"
            "- The archive is copied beside the running release, never over it.\n"
            "- A host switches only after its health checks pass.\n\n";
        break;
      case 1:
        md += "```sh\nbrasket switch --host web-" + std::to_string(section) +
              " --candidate 2026.09.01-3\nbrasket switch --host web-1 --previous  # <back>\n```\n\n";
        break;
      case 2: md += "> Releases should be boring. When they are not, the record of what happened should be.\n\n"; break;
      default:
        md +=
            "1. Build the archive.\n2. Check it on a canary & compare `sha256sum` output.\n"
            "3. Switch, then watch the error rate for ten minutes.\n\n";
        break;
    }
  }
  return md;
}

// Between 2 and 20 KB, spread over the items.
inline std::size_t MarkdownSize(int n) { return 2048 + static_cast<std::size_t>((n * 7) % 19) * 1000; }

}  // namespace tavermoss::content::sample
