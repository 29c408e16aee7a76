// For the page tests: a component rendered to a string, failing the test on an error.
#pragma once

#include "base/context/context.h"
#include "vintra/component.h"
#include "vintra/sink.h"

#include <gtest/gtest.h>

#include <string>

namespace tavermoss::site::pagetest {

inline std::string render(const vintra::Component& c) {
  vintra::StringSink sink;
  auto r = vintra::Render(base::Context::Background(), sink, c);
  EXPECT_TRUE(r) << r.error().Message();
  return sink.Take();
}

}  // namespace tavermoss::site::pagetest
