/*
 * Finds the corpus folder and lists the files in it. CorpusPath and CorpusFiles build on the
 * folder CorpusDir settles once, while NoCorpusReason asks LookedAt afresh.
 */
#include "tests/support/corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef FB_PROJECT_ROOT
#define FB_PROJECT_ROOT "."
#endif

namespace fbtest {
namespace {

namespace fs = std::filesystem;

std::string LookedAt() {
  const char* set = std::getenv("FB_CORPUS");
  if (set != nullptr && *set != 0) return set;
  return (fs::path(FB_PROJECT_ROOT) / ".." / "shared" / "corpus").lexically_normal().string();
}

}  // namespace

const std::string& CorpusDir() {
  // The first call fixes the answer for the whole process, so a later change of FB_CORPUS is not
  // seen here.
  static const std::string dir = [] {
    const std::string where = LookedAt();
    std::error_code ec;
    return fs::is_directory(where, ec) ? where : std::string();
  }();
  return dir;
}

std::string NoCorpusReason() {
  return "no corpus at " + LookedAt() + " (set FB_CORPUS to its folder)";
}

std::string CorpusPath(const std::string& relative) { return CorpusDir() + "/" + relative; }

std::vector<std::string> CorpusFiles(const std::string& folder, const std::string& extension) {
  std::vector<std::string> names;
  // With an empty CorpusDir, CorpusPath would give "/" plus the folder, a place at the filesystem
  // root.
  if (CorpusDir().empty()) return names;
  std::error_code ec;
  for (fs::directory_iterator it(CorpusPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Keeps the subtraction from wrapping for names shorter than the extension.
    if (name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fbtest
