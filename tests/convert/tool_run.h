// Running the formatbase tool from the conversion tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "hostapp/lib/formatbase_host.h"
#include "tests/support/harness.h"

namespace convert_test {

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The tool built beside the module: build/lib/libformatbase.so -> build/bin/formatbase.
inline std::string Tool() {
  const char* module = std::getenv("FORMATBASE_MODULE");
  EXPECT_NE(module, nullptr);
  return (std::filesystem::path(module ? module : "").parent_path().parent_path() / "bin" / "formatbase")
      .string();
}

// The format of the module under test with that identifier, or null.
inline const fbhost::Format* ModuleFormat(const char* id) {
  static std::unique_ptr<fbhost::Module> module = [] {
    std::string error;
    const char* path = std::getenv("FORMATBASE_MODULE");
    auto m = fbhost::Module::Load(path ? path : "", &error);
    EXPECT_TRUE(m) << error;
    return m;
  }();
  return module ? module->Find(id) : nullptr;
}

// Whether the module under test reads and writes that format (a build may
// leave a codec out).
inline bool ReadsAndWrites(const char* id) {
  const fbhost::Format* f = ModuleFormat(id);
  return f && f->CanRead() && f->CanWrite();
}

struct ToolRun {
  int status;
  std::string out;  // stdout and stderr
};

// formatbase convert ARGS (ARGS already quoted as needed).
inline ToolRun Convert(const std::string& args) {
  ToolRun r;
  r.status = fbtest::RunCommand(Quote(Tool()) + " convert " + args + " 2>&1", &r.out);
  return r;
}

// formatbase info ARGS.
inline ToolRun Info(const std::string& args) {
  ToolRun r;
  r.status = fbtest::RunCommand(Quote(Tool()) + " info " + args + " 2>&1", &r.out);
  return r;
}

// Pixel-by-pixel comparison; alpha only where asked (a pixel transparent in
// both keeps no colour worth comparing).
inline void ExpectSame(const fbtest::Rgba& got, const fbtest::Rgba& want, bool alpha, const std::string& what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  int wrong = 0;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x) {
      const uint8_t* g = got.At(x, y);
      const uint8_t* w = want.At(x, y);
      // A fully transparent pixel's colour is not part of the picture.
      if (alpha && w[3] == 0 && g[3] == 0) continue;
      const bool same = g[0] == w[0] && g[1] == w[1] && g[2] == w[2] && (!alpha || g[3] == w[3]);
      if (!same && ++wrong <= 3)
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << int(g[0]) << "," << int(g[1])
                      << "," << int(g[2]) << "," << int(g[3]) << ", expected " << int(w[0]) << ","
                      << int(w[1]) << "," << int(w[2]) << "," << int(w[3]);
    }
}

}  // namespace convert_test
