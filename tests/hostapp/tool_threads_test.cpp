// formatbase --threads: the threads the tool lets the JPEG 2000 codec use,
// seen from outside as the most threads the running tool had; the output
// is the same whatever the count.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Threads of a running process, 0 once it is gone.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

struct Watched {
  int exit_code = -1;
  int most_threads = 0;
  std::string log;
};

// Runs the tool with the arguments, watching its thread count until it ends.
Watched Watch(std::vector<std::string> args) {
  const std::string log = fbtest::TempDir() + "/log";
  args.insert(args.begin(), {FB_TOOL, "--quiet"});
  Watched r;
  const pid_t pid = fbtest::StartCommand(args, log);
  if (pid < 0) return r;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    r.most_threads = std::max(r.most_threads, ThreadsOf(pid));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  r.log = text.str();
  return r;
}

int UsableCores() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Noise: slow to code at every thread count, so that the library's workers
// are there for long enough to be seen.
void WriteNoise(const std::string& path, int width, int height) {
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size_t{3} * width * height; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes.push_back(static_cast<uint8_t>(x >> 24));
  }
  fbtest::WriteFileBytes(path, bytes);
}

TEST(ToolThreads, TheCodecGetsTheThreadsTheToolAllows) {
  const std::string dir = fbtest::TempDir();
  WriteNoise(dir + "/noise.ppm", 1000, 800);
  for (const char* name : {"a.jp2", "b.jp2"}) {
    std::string log;
    ASSERT_EQ(fbtest::RunCommand("opj_compress -i " + fbtest::ShellQuote(dir + "/noise.ppm") + " -o " +
                                     fbtest::ShellQuote(dir + "/" + name) + " 2>&1",
                                 &log),
              0)
        << log;
  }
  const int cores = UsableCores();
  const std::string a = dir + "/a.jp2", b = dir + "/b.jp2", out = dir + "/out";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int least, most;  // threads of the tool, workers of the codec included
  };
  const Case cases[] = {
      {"one file: every core", {"convert", a, out + ".tga"}, cores < 2 ? 1 : 1 + cores, cores < 2 ? 1 : 1 + cores},
      {"--threads 3", {"convert", a, out + "3.tga", "--threads", "3"}, 4, 4},
      {"--threads 1", {"--threads", "1", "convert", a, out + "1.tga"}, 1, 1},
      {"encoding, --threads 3", {"convert", dir + "/noise.ppm", out + ".jp2", "--threads", "3"}, 4, 4},
      {"a batch of 2 jobs: 1 each", {"convert", a, b, "--outdir", dir, "--to", "tga", "--jobs", "2"}, 2, 3},
      {"a batch of 2 jobs, --threads 3",
       {"convert", a, b, "--outdir", dir, "--to", "pcx", "--jobs", "2", "--threads", "3"}, 5, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Watched r = Watch(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.log;
    EXPECT_GE(r.most_threads, c.least);
    EXPECT_LE(r.most_threads, c.most);
  }
  // The same pixels whatever the count.
  EXPECT_TRUE(fbtest::ReadFileBytes(out + ".tga") == fbtest::ReadFileBytes(out + "3.tga"));
  EXPECT_TRUE(fbtest::ReadFileBytes(out + ".tga") == fbtest::ReadFileBytes(out + "1.tga"));
}

}  // namespace
