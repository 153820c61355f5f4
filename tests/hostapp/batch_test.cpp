// formatbase convert INPUT... --outdir DIR: a folder of files other
// programs wrote, converted several at once, checked against a run one at a
// time and against ImageMagick's decode of the inputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

// Runs the command-line tool as a separate process over folders of small pictures and judges it by
// its exit status, its messages and the files it leaves. The fixture writes one set of inputs with
// ImageMagick before each test; the helpers turn their names into quoted arguments, and sorted
// folder listings are compared afterwards. Most tests start the tool through a shell and wait for
// it. The signal test spawns it directly instead, because it needs the process id while the jobs
// are still writing. Output folders have to be created before the tool starts, since it refuses a
// missing one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using fbtest::ShellQuote;

struct ToolRun {
  int status = -1;
  std::string out;  // stdout and stderr
};

// The arguments pass through a shell, so callers quote each path themselves. The redirection comes
// last and merges both streams, which lets a test look for a message without caring which stream
// carried it.
ToolRun Tool(const std::string& args) {
  ToolRun r;
  r.status = fbtest::RunCommand(std::string(FB_TOOL) + " " + args + " 2>&1", &r.out);
  return r;
}

// The options are left unquoted so that the shell splits them into words; only the path is quoted.
// A failed ASSERT here ends this helper and marks the test failed, but does not return from the
// caller.
void MakeImage(const std::string& args, const std::string& path) {
  ASSERT_EQ(fbtest::RunCommand("convert " + args + " " + ShellQuote(path)), 0) << path;
}

// Directory iteration has no set order, so the names are sorted to make two listings comparable
// with ==. Subfolders and leftover temporary files are listed too, which the tests rely on to
// notice stray output.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each path brings its own leading space, so the result can follow "convert" or another list
// directly.
std::string Inputs(const std::string& dir, const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += " " + ShellQuote(dir + "/" + n);
  return s;
}

// A folder of files written by ImageMagick, one per format the module reads
// that ImageMagick writes.
class Batch : public testing::Test {
 protected:
  // The eight names have different stems, because an output takes its input's stem and two equal
  // ones would collide in one output folder. The totals expected below (8 of 8, 4 of 12, 1 of 13)
  // count these files, so adding a picture here changes them.
  void SetUp() override {
    dir_ = fbtest::TempDir();
    in_ = dir_ + "/in";
    fs::create_directory(in_);
    // The fixed seed makes the random plasma repeat, so the files built from it start from the
    // same picture.
    const std::string photo = "-size 97x61 -seed 7 plasma:red-blue -depth 8";
    MakeImage(photo, in_ + "/photo.png");
    MakeImage("-size 80x50 gradient:yellow-navy -colors 40", in_ + "/cols.gif");
    // The even 60% alpha gives this file something JPEG cannot hold, which the parallel test needs
    // for its message check.
    MakeImage(photo + " -alpha set -channel A -evaluate set 60% +channel", in_ + "/alpha.tga");
    MakeImage(photo, in_ + "/paint.pcx");
    MakeImage(photo, in_ + "/pix.ppm");
    MakeImage("-size 45x33 gradient: -depth 8", in_ + "/gray.pgm");
    MakeImage("-size 70x40 pattern:checkerboard", in_ + "/bits.pbm");
    MakeImage(photo + " -quality 90", in_ + "/shot.jpg");
    names_ = Names(in_);
  }
  std::string Out(const std::string& name) {
    const std::string d = dir_ + "/" + name;
    fs::create_directory(d);
    return d;
  }
  std::string dir_, in_;
  std::vector<std::string> names_;
};

TEST_F(Batch, ParallelJobsWriteWhatOneJobWrites) {
  for (const char* to : {"png", "tga", "gif", "jpg"}) {
    SCOPED_TRACE(to);
    const std::string one = Out(std::string("one_") + to), four = Out(std::string("four_") + to);
    ToolRun r = Tool("convert -q" + Inputs(in_, names_) + " --to " + to + " --outdir " + ShellQuote(one) +
                     " --jobs 1");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Tool("convert -q" + Inputs(in_, names_) + " --to " + to + " --outdir " + ShellQuote(four) +
             " --jobs 4");
    ASSERT_EQ(r.status, 0) << r.out;
    // What an output lacks of its input is said with the output's name.
    if (std::string(to) == "jpg") {
      // The message has to appear even under -q, and names the output alpha.jpg rather than the
      // input alpha.tga.
      EXPECT_NE(r.out.find("alpha.jpg: JPEG"), std::string::npos) << r.out;
    }
    // Checked before the comparison, because two empty folders would also compare equal.
    ASSERT_EQ(Names(one).size(), names_.size());
    EXPECT_EQ(Names(one), Names(four));
    for (const std::string& name : Names(one))
      EXPECT_EQ(fbtest::ReadFileBytes(one + "/" + name), fbtest::ReadFileBytes(four + "/" + name)) << name;
    // New files get 0666 less the umask, however many jobs create them.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // files must show 0666 & ~022 = 0644.
    umask(mask);
    for (const std::string& name : Names(four)) {
      struct stat st {};
      ASSERT_EQ(stat((four + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << name;
    }
  }
  // Lossless inputs reach PNG with Pillow's pixels (ImageMagick reads its
  // own bottom-up TGA files upside down).
  const std::string png = dir_ + "/four_png";
  for (const std::string& name : names_) {
    // JPEG decoders may round differently, so exact pixels are not asked of this one.
    if (name == "shot.jpg") continue;
    const std::string out = png + "/" + fs::path(name).stem().string() + ".png";
    EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithPillow(in_ + "/" + name), fbtest::ReadPngFile(out)))
        << name;
  }
}

TEST_F(Batch, AFailedFileIsNamedAndTheOthersAreWritten) {
  const std::string bad = dir_ + "/bad";
  fs::create_directory(bad);
  // A PNG cut inside its header, a text file, a file that is not there, a
  // folder.
  const std::vector<uint8_t> png = fbtest::ReadFileBytes(in_ + "/photo.png");
  // Twenty bytes hold the 8-byte signature, the chunk's length and type (8) and the width (4), so
  // the cut falls just before the height.
  fbtest::WriteFileBytes(bad + "/half.png", std::vector<uint8_t>(png.begin(), png.begin() + 20));
  fbtest::WriteFileBytes(bad + "/notes.tga", {'h', 'e', 'l', 'l', 'o', '\n'});
  fs::create_directory(bad + "/sub.png");
  const std::string out = Out("out");
  const ToolRun r =
      Tool("convert" + Inputs(in_, names_) + Inputs(bad, {"half.png", "notes.tga", "gone.gif", "sub.png"}) +
           " --to tga --outdir " + ShellQuote(out) + " --jobs 3");
  // Status 3 reports that some files failed, although the other eight were converted.
  EXPECT_EQ(r.status, 3) << r.out;
  for (const char* name : {"half.png: ", "notes.tga: ", "gone.gif: ", "sub.png: ", "4 of 12 files failed"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name << " in " << r.out;
  std::vector<std::string> want;
  for (const std::string& name : names_) want.push_back(fs::path(name).stem().string() + ".tga");
  std::sort(want.begin(), want.end());
  // An exact match also shows that the four failures left neither a partial output nor a temporary
  // file.
  EXPECT_EQ(Names(out), want);
  EXPECT_TRUE(fbtest::SameRgba(fbtest::DecodeWithPillow(in_ + "/paint.pcx"),
                               fbtest::DecodeWithPillow(out + "/paint.tga")));
}

TEST_F(Batch, RefusalsComeBeforeAnythingIsWritten) {
  const std::string out = Out("out"), other = dir_ + "/other";
  fs::create_directory(other);
  // photo.gif shares its stem with photo.png, so with --to png both would become photo.png.
  fs::copy_file(in_ + "/cols.gif", other + "/photo.gif");
  // This file serves twice: as an input lying in the output folder, and as the only name that may
  // be there after each refusal.
  fs::copy_file(in_ + "/pix.ppm", out + "/pix.ppm");
  // In these cases status 1 goes with clashes or missing folders on disk, and 2 with options or
  // formats that cannot be used.
  struct Case {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {Inputs(in_, names_) + " " + ShellQuote(other + "/photo.gif") + " --to png --outdir " + ShellQuote(out),
       1, "in/photo.png and " + other + "/photo.gif would both be written to " + out + "/photo.png"},
      // An output that is one of the inputs, here through another name.
      {ShellQuote(in_ + "/photo.png") + " " + ShellQuote(out + "/pix.ppm") + " --to ppm --outdir " +
           ShellQuote(dir_ + "/out/."),
       1, "would replace the input " + out + "/pix.ppm"},
      {Inputs(in_, names_) + " --to png --outdir " + ShellQuote(dir_ + "/none"), 1, "no such folder"},
      {Inputs(in_, names_) + " --to ico --outdir " + ShellQuote(out), 2, "ICO cannot be written"},
      {Inputs(in_, names_) + " --outdir " + ShellQuote(out), 2, "needs --to FORMAT"},
      {Inputs(in_, names_) + " --to png --jobs 4", 2, "--jobs needs --outdir DIR"},
      {Inputs(in_, names_) + " --to png --jobs -1 --outdir " + ShellQuote(out), 2, "--jobs needs a number"},
      {Inputs(in_, names_) + " --to png --split --outdir " + ShellQuote(out), 2, "--split is for one input"},
      {"- --to png --outdir " + ShellQuote(out), 2, "not standard input"},
      {Inputs(in_, names_) + " --to tga --set NOPE=1 --outdir " + ShellQuote(out), 2, "NOPE"},
  };
  for (const Case& c : cases) {
    const ToolRun r = Tool("convert " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.message << " in " << r.out;
    EXPECT_EQ(Names(out), std::vector<std::string>{"pix.ppm"}) << c.args;
  }
}

// No shell stands between, so the returned id is the tool's own and a signal sent to it reaches
// the tool. Only stderr goes to the log.
pid_t StartTool(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> all = {FB_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, which must not change or go away before the
  // spawn.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Truncating gives the second round an empty log.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// A temporary output is the output's name with six more characters.
bool IsTemporary(const std::string& name) { return name.size() > 7 && name[name.size() - 7] == '.'; }

// Waits until `count` temporary files are there at once: that many jobs
// are writing.
bool WaitForTemporaries(const std::string& dir, size_t count, pid_t pid) {
  // 12000 rounds of 5 ms allow at least a minute.
  for (int i = 0; i < 12000; ++i) {
    const std::vector<std::string> names = Names(dir);
    // A name such as p0.png.Ab12Cd counts, having its dot seventh from the end; the finished
    // p0.png does not.
    if (static_cast<size_t>(std::count_if(names.begin(), names.end(), IsTemporary)) >= count) return true;
    // If the tool has already ended, this call reaps it, so after false the caller must neither
    // wait for the id nor signal it.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(Batch, ASignalStopsEveryJobAndLeavesNoTemporaryFile) {
  const std::string big = dir_ + "/big";
  fs::create_directory(big);
  MakeImage("-size 3000x3000 xc:black", big + "/p0.png");
  std::vector<std::string> args = {"convert", "-q"};
  // Twelve inputs for three jobs leave files still waiting when the signal arrives.
  for (int i = 0; i < 12; ++i) {
    if (i > 0) fs::copy_file(big + "/p0.png", big + "/p" + std::to_string(i) + ".png");
    args.push_back(big + "/p" + std::to_string(i) + ".png");
  }
  // Level 9 with every filter tried keeps the writers busy.
  for (const char* a : {"--to", "png", "--set", "CLEV=9", "--set", "FILT=5", "--jobs", "3", "--outdir"})
    args.push_back(a);
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    const std::string out = Out("out" + std::to_string(signals));
    args.push_back(out);
    const pid_t pid = StartTool(args, dir_ + "/log");
    // Takes the folder off again, so that the next round's folder follows --outdir.
    args.pop_back();
    ASSERT_TRUE(WaitForTemporaries(out, 3, pid)) << fbtest::ReadFileBytes(dir_ + "/log").size();
    for (int k = 0; k < signals; ++k) kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (signals == 1) {
      ASSERT_TRUE(WIFEXITED(st));
      // SIGTERM is 15, so the expected status is 143.
      EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
      const std::vector<uint8_t> log = fbtest::ReadFileBytes(dir_ + "/log");
      // The whole log is compared: three interrupted jobs must yield one line, not one each.
      EXPECT_EQ(std::string(log.begin(), log.end()), "formatbase: cancelled\n");
    } else {
      // Two signals sent in quick succession may merge into one, so both an orderly exit and death
      // by the signal are accepted.
      EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM));
    }
    // Only complete outputs, if any finished before the signal.
    for (const std::string& name : Names(out)) {
      EXPECT_FALSE(IsTemporary(name)) << name;
      EXPECT_EQ(fbtest::ReadPngFile(out + "/" + name).width, 3000) << name;
    }
  }
}

TEST_F(Batch, TheMemoryLimitBoundsTheBatchAndEveryFileThatFitsAloneConverts) {
  // Each file needs about 13 MiB alone (its 6.4 MiB frame and a converted
  // copy): 20 MiB holds one conversion, not four.
  const std::string big = dir_ + "/big";
  fs::create_directory(big);
  std::string inputs;
  for (int i = 0; i < 4; ++i) {
    const char* const kColours[] = {"red-blue", "green-yellow", "navy-orange", "white-purple"};
    // Colour type 2 forces RGB; otherwise ImageMagick may choose a smaller form. A frame is then
    // 1500 x 1500 x 3 bytes, about 6.4 MiB.
    MakeImage("-size 1500x1500 gradient:" + std::string(kColours[i]) + " -define png:color-type=2",
              big + "/m" + std::to_string(i) + ".png");
    inputs += " " + ShellQuote(big + "/m" + std::to_string(i) + ".png");
  }
  // The small files of the folder beside them: their codecs' working memory
  // is refused too while the large ones hold the limit.
  inputs += Inputs(in_, names_);
  // The run without a limit supplies the reference bytes for the bounded one.
  const std::string free_run = Out("free"), bounded = Out("bounded");
  ToolRun r = Tool("convert -q" + inputs + " --to tga --outdir " + ShellQuote(free_run));
  ASSERT_EQ(r.status, 0) << r.out;
  // A 3000 x 3000 page never fits: it fails with the limit named, alone.
  MakeImage("-size 3000x3000 xc:red -define png:color-type=2", big + "/huge.png");
  r = Tool("--max-memory 20M convert" + inputs + " " + ShellQuote(big + "/huge.png") +
           " --to tga --jobs 4 --outdir " + ShellQuote(bounded));
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("huge.png: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("memory limit of 20 MiB"), std::string::npos) << r.out;
  // Four large, eight small and one huge file make 13. A single failure means that no file was
  // given up merely because others held the memory at that moment.
  EXPECT_NE(r.out.find("1 of 13 files failed"), std::string::npos) << r.out;
  ASSERT_EQ(Names(bounded), Names(free_run));
  for (const std::string& name : Names(free_run))
    EXPECT_EQ(fbtest::ReadFileBytes(free_run + "/" + name), fbtest::ReadFileBytes(bounded + "/" + name))
        << name;
}

TEST_F(Batch, OneProgressBarForTheBatch) {
  const std::string out = Out("out");
  const ToolRun r = Tool("convert" + Inputs(in_, names_) + " --to png --jobs 2 --outdir " + ShellQuote(out));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");  // no terminal, no bar
  std::string tty;
  // script runs the command on a pseudo-terminal, so the bar is drawn, and -e passes on its exit
  // status. The paths are quoted for the inner shell, then the whole command again for the outer
  // one.
  ASSERT_EQ(fbtest::RunCommand("script -qec " +
                                   ShellQuote(std::string(FB_TOOL) + " convert" + Inputs(in_, names_) +
                                              " --to tga --jobs 2 --outdir " + ShellQuote(out)) +
                                   " /dev/null",
                               &tty),
            0);
  EXPECT_NE(tty.find("8 of 8 files"), std::string::npos) << tty;
  // The word "reading" must be absent, as the bar counts files.
  EXPECT_EQ(tty.find("reading"), std::string::npos) << tty;
}

}  // namespace
