// E-mail addresses typed into registration and bootstrap forms.
#include "base/mail/mail.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mail = tavermoss::base::mail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto box = mail::ParseAddress(s);
  if (mail::IsBareAddress(s)) {
    if (!box || !box->name.empty() || box->address != s) std::abort();
    // The same address inside angle brackets, under a display name, comes out unchanged.
    auto named = mail::ParseAddress("Some Name <" + std::string(s) + ">");
    if (!named || named->address != s || named->name != "Some Name") std::abort();
  }
  return 0;
}
