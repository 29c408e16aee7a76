// The media page of the back office: its view records, its template and the size text it
// shows for each stored object.
#pragma once

#include "internal/site/chrome.h"
#include "vintra/component.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tavermoss::web::mediapages {

// One registered object as the page lists it.
struct MediaObjectView {
  std::string Key{};
  std::string Kind{};
  std::string MediaType{};
  std::string OriginalName{};
  std::string Size{};        // humanMediaSize of the registered size
  std::string Dimensions{};  // "640 × 480" for an image, empty otherwise
  std::string Created{};     // year-month-day hours:minutes UTC
  std::string URL{};         // "/media/<key>"
  std::string Markdown{};    // the reference to paste into content
  std::int64_t ReferenceCount = 0;
};

struct MediaAdminView {
  site::PageView Page{};
  std::string CSRFToken{};
  // One sentence above the form; empty when there is nothing to report.
  std::string Error{};
  std::vector<MediaObjectView> Objects{};
};

// A byte count for people: "512 B", "1.5 KiB", "10.0 MiB" (one decimal, the nearest tenth).
std::string humanMediaSize(std::int64_t n);

// The whole page: no script, not indexed.
vintra::ComponentFunc MediaAdminPage(MediaAdminView v);

}  // namespace tavermoss::web::mediapages
