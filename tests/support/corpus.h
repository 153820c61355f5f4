// The shared corpus: sample files written by other programs, kept beside
// the checkout rather than in it. Its place is one setting, read when a
// test runs: $FB_CORPUS, else ../shared/corpus next to the project root.
// Without it the tests that need it skip and say where they looked; a clone
// with nothing beside it still builds and passes.
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fbtest {

// The corpus folder, or an empty string when there is none.
const std::string& CorpusDir();
// "no corpus at /where/it/was/looked/for (set FB_CORPUS to its folder)".
std::string NoCorpusReason();
// CorpusDir() + "/" + relative.
std::string CorpusPath(const std::string& relative);

// The names (not paths) of the files in a corpus folder whose name ends
// with extension, sorted; none without the corpus. Tests loop over them
// inside one test: a list of tests made from the corpus would go stale when
// the corpus comes or goes between a build and a run.
std::vector<std::string> CorpusFiles(const std::string& folder, const std::string& extension);

}  // namespace fbtest

// Skips the current test when the corpus is absent, naming where it looked.
#define FB_REQUIRE_CORPUS()                                               \
  do {                                                                    \
    if (fbtest::CorpusDir().empty()) GTEST_SKIP() << fbtest::NoCorpusReason(); \
  } while (0)
