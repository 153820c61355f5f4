// formatbase convert in a shell, as people use it: outputs that are pipes
// and links, standard input and output, refusals that come before any work,
// the memory limit, signals during a long conversion, and the small rules
// of the command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/convert/tool_run.h"
#include "tests/support/harness.h"


namespace {

namespace fs = std::filesystem;
using convert_test::Convert;
using convert_test::Quote;
using convert_test::Tool;
using convert_test::ToolRun;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // memory figures include the sanitizer's own
#else
constexpr bool kSanitized = false;
#endif

std::string Sh(const std::string& command) {
  std::string out;
  fbtest::RunCommand(command + " 2>&1", &out);
  return out;
}

// The files of a folder, by name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A PNG that ImageMagick drew: 40 x 30, a few hundred colours.
class Shell : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fbtest::TempDir();
    png_ = dir_ + "/in.png";
    ASSERT_EQ(fbtest::RunCommand("convert -size 40x30 gradient:'#ff0000-#0000ff' " + Quote(png_)), 0);
    want_ = fbtest::ReadPngFile(png_);
  }
  void ExpectPicture(const std::string& path) {
    EXPECT_TRUE(fbtest::SameRgba(want_, fbtest::DecodeWithImageMagick(path))) << path;
  }
  std::string dir_, png_;
  fbtest::Rgba want_;
};

TEST_F(Shell, APipeIsWrittenInPlaceAndALinkStaysALink) {
  // A FIFO: a reader gets the image, and the FIFO stays a FIFO.
  const std::string fifo = dir_ + "/fifo", got = dir_ + "/from-fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] { fbtest::RunCommand("cat " + Quote(fifo) + " > " + Quote(got)); });
  const ToolRun r = Convert(Quote(png_) + " " + Quote(fifo) + " --to png");
  reader.join();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_fifo(fifo));
  ExpectPicture(got);

  // A link to an existing file: the file is replaced, keeps its mode, and
  // the link still leads to it.
  const std::string real = dir_ + "/real.png", link = dir_ + "/link.png";
  fbtest::WriteFileBytes(real, {'o', 'l', 'd'});
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  fs::create_symlink("real.png", link);
  ASSERT_EQ(Convert(Quote(png_) + " " + Quote(link)).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real.png");
  ExpectPicture(real);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0640));

  // A link to a file still to be made, in another folder.
  const std::string other = fbtest::TempDir(), dangling = dir_ + "/dangling.tga";
  fs::create_symlink(other + "/made.tga", dangling);
  ASSERT_EQ(Convert(Quote(png_) + " " + Quote(dangling)).status, 0);
  EXPECT_TRUE(fs::is_symlink(dangling));
  ExpectPicture(other + "/made.tga");

  // A new file gets the mode the umask leaves.
  ASSERT_EQ(fbtest::RunCommand("umask 027; " + Quote(Tool()) + " convert " + Quote(png_) + " " +
                               Quote(dir_ + "/new.tga")),
            0);
  EXPECT_EQ(fs::status(dir_ + "/new.tga").permissions() & fs::perms::all, fs::perms(0640));
  // No temporary file is left anywhere.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"dangling.tga", "fifo", "from-fifo.png", "in.png",
                                                    "link.png", "new.tga", "real.png"}));
  EXPECT_EQ(Names(other), std::vector<std::string>{"made.tga"});
}

TEST_F(Shell, StandardInputAndOutputAndTheEndOfOptions) {
  const std::string tool = Quote(Tool());
  // Out through a pipe (what -v tells goes to stderr then; the format named
  // by an extension of its own); in from a pipe; both at once.
  ASSERT_EQ(fbtest::RunCommand(tool + " convert -v " + Quote(png_) + " - --to tpic 2>/dev/null | cat > " +
                               Quote(dir_ + "/out.tga")),
            0);
  ExpectPicture(dir_ + "/out.tga");
  ASSERT_EQ(fbtest::RunCommand("cat " + Quote(png_) + " | " + tool + " convert - " + Quote(dir_ + "/in.tga")), 0);
  ExpectPicture(dir_ + "/in.tga");
  ASSERT_EQ(fbtest::RunCommand("cat " + Quote(dir_ + "/in.tga") + " | " + tool + " convert --from tga - - --to png > " +
                               Quote(dir_ + "/both.png")),
            0);
  ExpectPicture(dir_ + "/both.png");
  // info reads standard input too.
  EXPECT_NE(Sh("cat " + Quote(png_) + " | " + tool + " info -").find("standard input: PNG"), std::string::npos);

  // After --, names that look like options are files.
  fs::copy_file(png_, dir_ + "/-v.png");
  ASSERT_EQ(fbtest::RunCommand("cd " + Quote(dir_) + " && " + tool + " convert -- -v.png --x.tga"), 0);
  ExpectPicture(dir_ + "/--x.tga");

  struct Case {
    std::string args;
    const char* says;
  } usage[] = {
      {Quote(png_) + " -", "writing to standard output needs --to FORMAT"},
      {Quote(png_) + " " + Quote(dir_ + "/a.tga") + " extra", "unexpected argument 'extra'"},
      {Quote(png_) + " - --to tga --split", "--split needs a file name"},
  };
  for (const Case& c : usage) {
    std::string err;
    EXPECT_EQ(fbtest::RunCommand(tool + " convert " + c.args + " 2>&1 >/dev/null", &err), 2) << c.args;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

// What is wrong with the output is said before the input is even opened:
// the input here is a FIFO that nobody writes, which would block a tool
// that read it first.
TEST_F(Shell, OutputProblemsComeFirstAndSayWhy) {
  const std::string idle = dir_ + "/idle", file = dir_ + "/plain.txt";
  ASSERT_EQ(mkfifo(idle.c_str(), 0600), 0);
  fbtest::WriteFileBytes(file, {'x'});
  struct Case {
    std::string output;
    std::string says;
  } cases[] = {
      {"/nonexistent/x.png", "formatbase: no such folder: /nonexistent\n"},
      {dir_ + "/missing/deeper/x.png", "formatbase: no such folder: " + dir_ + "/missing/deeper\n"},
      {dir_, "formatbase: " + dir_ + " is a folder\n"},
      {file + "/x.png", "formatbase: not a folder: " + file + "\n"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const ToolRun r = Convert("--to png " + Quote(idle) + " " + Quote(c.output));
    EXPECT_EQ(r.status, 1) << c.output;
    EXPECT_EQ(r.out, c.says);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << c.output;
  }
  // An input that cannot be opened says why, in the system's words.
  const struct {
    std::string input;
    const char* says;
  } inputs[] = {{dir_ + "/absent.png", "No such file or directory"}, {dir_, "is a folder"}};
  for (const auto& c : inputs) {
    const ToolRun r = Convert(Quote(c.input) + " " + Quote(dir_ + "/out.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// A gray PNG of width x height pixels, all black: a small file, quick to
// make, that takes the tool a while and width x height bytes of frame.
std::string BlackPng(const std::string& path, int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  fbtest::RunCommand(
      "python3 -c \"import struct,zlib,sys\n"
      "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
      "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB'," + w + "," + h +
      ",8,0,0,0,0))+c(b'IDAT',zlib.compress(bytes(" + w + "*" + h + "+" + h + ")))+c(b'IEND',b''))\" > " +
      Quote(path));
  return path;
}

// Runs the tool with args under /usr/bin/time; its peak resident memory
// in bytes goes to peak.
ToolRun Measured(const std::string& args, uint64_t* peak) {
  const std::string figure = fbtest::TempDir() + "/peak";
  ToolRun r;
  r.status = fbtest::RunCommand("/usr/bin/time -f %M -o " + Quote(figure) + " " + Quote(Tool()) + " " + args + " 2>&1",
                                &r.out);
  *peak = std::strtoull(Sh("cat " + Quote(figure)).c_str(), nullptr, 10) * 1024;
  return r;
}

TEST_F(Shell, TheMemoryLimitRefusesBeforeAllocating) {
  // 41 bytes that claim a screen of 65535 x 65535: 4 GiB of frame.
  const std::string small = dir_ + "/small.gif", huge = dir_ + "/huge.gif";
  ASSERT_EQ(fbtest::RunCommand("convert -size 10x10 xc:red " + Quote(small)), 0);
  ASSERT_EQ(fbtest::RunCommand("gifsicle --logical-screen 65535x65535 " + Quote(small) + " > " + Quote(huge)), 0);
  const auto start = Clock::now();
  uint64_t peak = 0;
  ToolRun r = Measured("convert " + Quote(huge) + " " + Quote(dir_ + "/huge.png"), &peak);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 1);
  for (const char* part : {"65535 x 65535 pixels of 8 bits need 4.0 GiB", "memory limit of 2 GiB", "--max-memory"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  EXPECT_LT(took, std::chrono::seconds(kSanitized ? 3 : 1));
  if (!kSanitized) {
    EXPECT_LT(peak, 64u << 20);
  }
  // A conversion that fits runs within the limit: a 4000 x 4000 gray page
  // (16 MB) and its true-colour copy (48 MB) under a limit of 80 MB.
  const std::string gray = BlackPng(dir_ + "/gray.png", 4000, 4000);
  r = Measured("--max-memory 80M convert " + Quote(gray) + " " + Quote(dir_ + "/gray.tga") + " --set ITYP=16", &peak);
  EXPECT_EQ(r.status, 0) << r.out;
  if (!kSanitized) {
    EXPECT_LT(peak, 96u << 20);
  }
  fs::remove(dir_ + "/gray.tga");
  // A page the target takes as it is is written from the decoded frame:
  // the same page into gray TGA fits beside no copy of itself.
  r = Measured("--max-memory 20M convert " + Quote(gray) + " " + Quote(dir_ + "/gray.tga"), &peak);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fbtest::SameRgba(fbtest::ReadPngFile(gray), fbtest::DecodeWithImageMagick(dir_ + "/gray.tga")));
  if (!kSanitized) {
    EXPECT_LT(peak, 28u << 20);
  }
  fs::remove(dir_ + "/gray.tga");
  fs::remove(gray);
  // Describing it holds no frame.
  EXPECT_EQ(fbtest::RunCommand(Quote(Tool()) + " info " + Quote(huge) + " > /dev/null"), 0);

  // A page that fits, whose converted copy does not: a 1-bit page of
  // 2000 x 2000 (0.5 MB) becomes 12 MB of true colour.
  const std::string bilevel = dir_ + "/bilevel.png";
  ASSERT_EQ(fbtest::RunCommand("convert -size 2000x2000 pattern:checkerboard -monochrome " + Quote(bilevel)), 0);
  r = Convert("--max-memory 8M " + Quote(bilevel) + " " + Quote(dir_ + "/bilevel.tga") + " --set ITYP=16");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("its converted copy needs 11 MiB, more than the memory limit of 8 MiB"),
            std::string::npos)
      << r.out;
  // The module's own allocations count too: with a few bytes to spend,
  // opening fails and says which limit to raise.
  r = Convert("--max-memory 1K " + Quote(png_) + " " + Quote(dir_ + "/tiny.tga"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the memory limit is 1 KiB: --max-memory SIZE raises it"), std::string::npos) << r.out;
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"bilevel.png", "huge.gif", "in.png", "small.gif"}));
}

// Waits until a temporary file of out appears in dir (the writing began).
bool WaitForTemporary(const std::string& dir, const std::string& out, pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    for (const std::string& name : Names(dir))
      if (name.rfind(out + ".", 0) == 0) return true;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(Shell, ASignalCancelsAndLeavesNoTemporaryFile) {
  const std::string input = BlackPng(dir_ + "/long.png", 8000, 8000);
  // Level 9 with every filter tried keeps the writer busy long enough.
  const std::vector<std::string> convert = {Tool(), "convert", "-q", input, dir_ + "/out.png", "--set", "CLEV=9", "--set", "FILT=5"};
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    const pid_t pid = fbtest::StartCommand(convert, dir_ + "/log");
    ASSERT_TRUE(WaitForTemporary(dir_, "out.png", pid)) << Sh("cat " + Quote(dir_ + "/log"));
    const auto start = Clock::now();
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(kSanitized ? 5 : 1));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
    EXPECT_EQ(Sh("cat " + Quote(dir_ + "/log")), "formatbase: cancelled\n");
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"in.png", "log", "long.png"}));
  }
  // A second signal ends the program at once, and still removes the file.
  const pid_t pid = fbtest::StartCommand(convert, dir_ + "/log");
  ASSERT_TRUE(WaitForTemporary(dir_, "out.png", pid));
  kill(pid, SIGTERM);
  kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"in.png", "log", "long.png"}));
}

TEST_F(Shell, SplitNamesSortAndSettingsIgnoreCase) {
  // Eleven frames: -00 ... -10, so that a listing is in page order.
  std::string frames;
  for (int i = 0; i < 11; ++i) frames += " " + Quote(png_);
  const std::string gif = dir_ + "/eleven.gif";
  ASSERT_EQ(fbtest::RunCommand("convert" + frames + " " + Quote(gif)), 0);
  ASSERT_EQ(Convert(Quote(gif) + " " + Quote(dir_ + "/f.tga") + " --split").status, 0);
  std::vector<std::string> split;
  for (const std::string& name : Names(dir_))
    if (name.rfind("f-", 0) == 0) split.push_back(name);
  ASSERT_EQ(split.size(), 11u);
  EXPECT_EQ(split.front(), "f-00.tga");
  EXPECT_EQ(split[2], "f-02.tga");
  EXPECT_EQ(split.back(), "f-10.tga");

  // Identifiers are matched as format names are: in any case.
  const ToolRun r = Convert(Quote(png_) + " " + Quote(dir_ + "/s.tga") + " --set ityp=16 --set Comp=1 -v");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("COMP=1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ITYP=16"), std::string::npos) << r.out;
  ExpectPicture(dir_ + "/s.tga");
}

}  // namespace
