// One row per format: the tool writes it and peers (and our own reader)
// read the file back; peers write it and the tool reads it. A row runs as
// soon as the module reads or writes its format; until then it is reported
// as skipped with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/convert/tool_run.h"
#include "tests/support/harness.h"

namespace {

using convert_test::Convert;
using convert_test::ModuleFormat;
using convert_test::Quote;
using convert_test::ToolRun;

// The pictures a row starts from, drawn by ImageMagick: 40 x 30 pixels.
enum Picture { kColour, kFewColours, kGray, kBilevel };

const char* const kDrawings[] = {
    "-size 40x30 gradient:'#ff2000-#0030ff' png24:",
    "-size 40x30 gradient:'#ff2000-#0030ff' -colors 12 png8:",
    "-size 40x30 gradient: -depth 8 -colorspace gray png:",
    "-size 40x30 pattern:checkerboard -monochrome png:",
};

struct Row {
  const char* id;
  const char* ext;
  bool written;  // the format has a writer (ICO and JBIG are read only)
  Picture picture;
  int lossy;               // tolerance per sample of a lossy codec, else 0
  const char* peer_write;  // makes {out} from {in} (a PNG, or a PBM for JBIG); null: no peer writes it
  const char* peer_read;   // makes the PNG {out} from {in}; null: ImageMagick reads it
};

const Row kRows[] = {
    {"PNG", "png", true, kColour, 0, "convert {in} {out}", nullptr},
    {"GIF", "gif", true, kFewColours, 0, "convert {in} {out}", nullptr},
    {"ICO", "ico", false, kFewColours, 0, "convert {in} {out}", nullptr},
    {"PBM", "pbm", true, kBilevel, 0, "convert {in} {out}", nullptr},
    {"PGM", "pgm", true, kGray, 0, "convert {in} {out}", nullptr},
    {"PPM", "ppm", true, kColour, 0, "convert {in} {out}", nullptr},
    {"JBIG", "jbg", false, kBilevel, 0, "convert {in} pbm:- | pbmtojbg > {out}", nullptr},
    {"JBG2", "jb2", true, kBilevel, 0, nullptr, "jbig2dec -q -t png -o {out} {in}"},
    {"JP2K", "jp2", true, kColour, 24, "convert {in} {out}", nullptr},
    {"JPEG", "jpg", true, kColour, 24, "convert {in} {out}", nullptr},
    {"WBMP", "wbmp", true, kBilevel, 0, "convert {in} {out}", nullptr},
    {"JNG", "jng", true, kColour, 24, "convert {in} {out}", nullptr},
    {"PCX", "pcx", true, kColour, 0, "convert {in} {out}", nullptr},
    {"DCX", "dcx", true, kColour, 0, "convert {in} {out}", nullptr},
    // The TGA files ImageMagick writes say that their first row is the top
    // one but hold the bottom row there (netpbm and Pillow read them upside
    // down from ImageMagick's own reading): netpbm is the peer, both ways.
    {"TGA", "tga", true, kColour, 0, "pngtopnm {in} | ppmtotga -rgb > {out}", "tgatoppm {in} | pnmtopng > {out}"},
};

std::string Fill(std::string command, const std::string& in, const std::string& out) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}})
    for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), Quote(value));
  return command;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.id; }

class Rows : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    dir_ = fbtest::TempDir();
    source_ = dir_ + "/source.png";
    ASSERT_EQ(fbtest::RunCommand("convert " + std::string(kDrawings[GetParam().picture]) + Quote(source_)), 0);
    want_ = fbtest::ReadPngFile(source_);
  }
  // A peer's decode of a file of the row's format.
  fbtest::Rgba PeerDecode(const std::string& path) {
    if (GetParam().peer_read == nullptr) return fbtest::DecodeWithImageMagick(path);
    const std::string png = path + ".peer.png";
    EXPECT_EQ(fbtest::RunCommand(Fill(GetParam().peer_read, path, png)), 0);
    return fbtest::ReadPngFile(png);
  }
  // Our decode of it, through the tool into a PNG that libpng reads.
  fbtest::Rgba OurDecode(const std::string& path) {
    const std::string png = path + ".ours.png";
    const ToolRun r = Convert(Quote(path) + " " + Quote(png) + " --set ITYP=16");
    EXPECT_EQ(r.status, 0) << r.out;
    return fbtest::ReadPngFile(png);
  }
  std::string dir_, source_;
  fbtest::Rgba want_;
};

class WrittenRows : public Rows {};
class ReadRows : public Rows {};

TEST_P(WrittenRows, WhatTheToolWritesPeersRead) {
  const Row& row = GetParam();
  const fbhost::Format* f = ModuleFormat(row.id);
  if (f == nullptr || !f->CanWrite()) GTEST_SKIP() << row.id << " cannot be written in this build";
  const std::string out = dir_ + "/ours." + row.ext;
  const ToolRun r = Convert(Quote(source_) + " " + Quote(out) + " --to " + row.id);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fbtest::SameRgba(want_, PeerDecode(out), row.lossy)) << "peer";
  if (f->CanRead()) {
    EXPECT_TRUE(fbtest::SameRgba(want_, OurDecode(out), row.lossy)) << "ours";
  }
}

TEST_P(ReadRows, WhatPeersWriteTheToolReads) {
  const Row& row = GetParam();
  const fbhost::Format* f = ModuleFormat(row.id);
  if (f == nullptr || !f->CanRead()) GTEST_SKIP() << row.id << " cannot be read in this build";
  const std::string peer = dir_ + "/peer." + row.ext;
  ASSERT_EQ(fbtest::RunCommand(Fill(row.peer_write, source_, peer)), 0);
  // Our decode against the peer's own: the same decoded pixels, up to the
  // rounding of another inverse transform for lossy codecs.
  EXPECT_TRUE(fbtest::SameRgba(PeerDecode(peer), OurDecode(peer), row.lossy ? 3 : 0));
}

// Formats with a writer are written; formats that a peer here writes are
// read (no tool here writes JBIG2: its reading is tried on the corpus).
std::vector<Row> RowsWhere(bool (*keep)(const Row&)) {
  std::vector<Row> rows;
  for (const Row& row : kRows)
    if (keep(row)) rows.push_back(row);
  return rows;
}

std::string RowName(const testing::TestParamInfo<Row>& p) { return p.param.id; }

INSTANTIATE_TEST_SUITE_P(Formats, WrittenRows,
                         testing::ValuesIn(RowsWhere([](const Row& r) { return r.written; })), RowName);
INSTANTIATE_TEST_SUITE_P(Formats, ReadRows,
                         testing::ValuesIn(RowsWhere([](const Row& r) { return r.peer_write != nullptr; })),
                         RowName);

}  // namespace
