// formatbase dcx insert|delete|move on files ImageMagick wrote: the pages
// afterwards, and files left as they were when an edit fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/pcx/pcx_fixture.h"

using fbtest::Rgba;

namespace {

// Runs the formatbase program as a separate process on a DCX book that ImageMagick wrote, and
// checks the exit status, the pages and the folder afterwards. SetUp makes four pictures and a
// book of the first three, Dcx runs one command and catches its output, and ExpectOrder compares
// the book with a string of page letters. A test's commands work on one book, so a later step
// starts from what an earlier one left.
std::string Tool() {
  const char* module = std::getenv("FORMATBASE_MODULE");
  EXPECT_NE(module, nullptr);
  // The program is found from the module's path: build/lib/m.so leads to build/bin/formatbase. The
  // empty string is there for an unset variable, as a path cannot be made from a null pointer.
  return (std::filesystem::path(module ? module : "").parent_path().parent_path() / "bin" /
          "formatbase")
      .string();
}

struct ToolRun {
  int status;
  std::string out;
};

// Only the program's path is quoted; args reaches the shell as it is, so that it can hold several
// arguments.
ToolRun Dcx(const std::string& args) {
  ToolRun r;
  r.status = fbtest::RunCommand(fbtest::ShellQuote(Tool()) + " -q dcx " + args + " 2>&1", &r.out);
  return r;
}

class DcxTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fbtest::TempDir();
    for (int i = 0; i < 4; ++i) {
      pictures_.push_back(pcxtest::Picture(30 + 7 * i, 10 + i, i == 1 ? 16 : 256, i));
      const std::string base = dir_ + "/" + static_cast<char>('a' + i);
      pcxtest::WritePpm(base + ".ppm", pictures_.back());
      ASSERT_EQ(fbtest::RunCommand("convert " + base + ".ppm " + base + ".png"), 0);
    }
    book_ = dir_ + "/book.dcx";
    // Picture d stays out of the book, for the insert tests.
    ASSERT_EQ(fbtest::RunCommand("convert " + dir_ + "/a.ppm " + dir_ + "/b.ppm " + dir_ +
                                 "/c.ppm " + book_),
              0);
  }

  void ExpectOrder(const std::string& order) {
    SCOPED_TRACE(order);
    const pcxtest::OurDecode ours =
        pcxtest::DecodeOurs(kDcxRegistration, fbtest::ReadFileBytes(book_));
    ASSERT_EQ(ours.pages.size(), order.size());
    const std::vector<Rgba> peer = pcxtest::ImageMagickPages(book_);
    ASSERT_EQ(peer.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      const Rgba& want = pictures_[static_cast<size_t>(order[i] - 'a')];
      EXPECT_TRUE(fbtest::SameRgba(want, ours.pages[i])) << "page " << i;
      EXPECT_TRUE(fbtest::SameRgba(want, peer[i])) << "ImageMagick, page " << i;
    }
  }

  // The folder holds the book and the inputs only: no copy was left behind.
  void ExpectNoLeftovers() {
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      (void)e;
      ++files;
    }
    // Four .ppm files, four .png files and the book.
    EXPECT_EQ(files, 9);
  }

  std::string dir_, book_;
  std::vector<Rgba> pictures_;
};

TEST_F(DcxTool, InsertDeleteMove) {
  // New pages go in at 1 in the order given: a, then d and a, then b and c.
  ToolRun r = Dcx("insert " + book_ + " 1 " + dir_ + "/d.png " + dir_ + "/a.png");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("5 pages"), std::string::npos) << r.out;
  ExpectOrder("adabc");
  ASSERT_EQ((r = Dcx("delete " + book_ + " 1 2")).status, 0) << r.out;
  ExpectOrder("abc");
  ASSERT_EQ((r = Dcx("move " + book_ + " 0 1 3")).status, 0) << r.out;
  ExpectOrder("bca");
  ASSERT_EQ((r = Dcx("delete " + book_ + " -1 1 --in-place")).status, 0) << r.out;
  ExpectOrder("bc");
  ASSERT_EQ((r = Dcx("insert --in-place " + book_ + " -1 " + dir_ + "/d.png")).status, 0) << r.out;
  ExpectOrder("bcd");
  ExpectNoLeftovers();
}

TEST_F(DcxTool, FailuresLeaveTheFileAsItWas) {
  const std::vector<uint8_t> before = fbtest::ReadFileBytes(book_);
  // Status 1 is a refused edit, 2 a command line that lacks an argument or names an unknown
  // command.
  const struct {
    const char* args;
    int status;
  } cases[] = {
      {"insert {book} 0 {d}/d.png --set ITYP=3", 1},  // a type PCX does not write
      {"insert {book} 7 {d}/d.png", 1},               // no such position
      {"insert {book} 0 {d}/missing.png", 1},
      {"delete {book} 0 3", 1},  // every page
      {"move {book} 0 0 2", 1},  // nothing
      {"move {book} 0 1 1", 1},
      {"delete {d}/a.png 0 1", 1},  // not a DCX file
      {"delete {book} 0", 2},
      {"turn {book} 0 1", 2},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{book}", book_}, {"{d}", dir_}})
      for (size_t at; (at = args.find(key)) != std::string::npos;) args.replace(at, key.size(), value);
    const ToolRun r = Dcx(args);
    EXPECT_EQ(r.status, c.status) << args << "\n" << r.out;
    // Checked after each case, so the next one starts from the same book.
    EXPECT_EQ(fbtest::ReadFileBytes(book_), before) << args;
  }
  ExpectNoLeftovers();
}

}  // namespace
