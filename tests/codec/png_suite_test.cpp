// The codec layer on real PNG files: chunk CRCs, the zlib stream of the IDAT
// chunks inflated through DZip with small buffers, and the rows unfiltered
// by UnPredict_PNG_row, compared with the raw rows libpng returns for the
// same file (no transformations: the file's own samples, filters undone).
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/codec.h"
#include "tests/support/corpus.h"

namespace {

// Each byte is widened to uint32_t before shifting, since a promoted int would overflow in << 24
// for a first byte of 0x80 or more. AE 42 60 82 gives 0xAE426082. The caller must have four
// readable bytes at p.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// ParseChunks fills this. A CRC mismatch is only counted, so parsing goes on and the test can
// assert on the total.
struct PngFile {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour_type = 0, interlace = 0;
  std::vector<uint8_t> idat;  // the IDAT chunks' data, joined
  int bad_crcs = 0;
};

// Returns true only on reaching IEND; a wrong signature, an overlong chunk or running out of bytes
// gives false, with the fields read so far left in png.
bool ParseChunks(const std::vector<uint8_t>& bytes, PngFile* png) {
  static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return false;
  size_t pos = 8;
  // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
  while (pos + 12 <= bytes.size()) {
    const uint32_t length = Be32(&bytes[pos]);
    // The loop condition keeps this subtraction from wrapping, and passing the check means the CRC
    // at data + length is within the buffer too.
    if (length > bytes.size() - pos - 12) return false;
    const uint8_t* type = &bytes[pos + 4];
    const uint8_t* data = type + 4;
    // The CRC covers the type and the data.
    if (DS_crc32(DS_crc32(0, nullptr, 0), type, length + 4) != Be32(data + length)) ++png->bad_crcs;
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (name == "IHDR" && length == 13) {
      png->width = Be32(data);
      png->height = Be32(data + 4);
      png->depth = data[8];
      png->colour_type = data[9];
      png->interlace = data[12];
    } else if (name == "IDAT") {
      // One zlib stream runs across all IDAT chunks and may be split anywhere, so the pieces are
      // joined before inflating.
      png->idat.insert(png->idat.end(), data, data + length);
    } else if (name == "IEND") {
      return true;
    }
    pos += 12 + length;
  }
  return false;
}

// libpng's raw rows. Plain data only in the frame that calls setjmp.
void Fail(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }

// An error inside libpng reaches Fail, which jumps back to the setjmp; its non-zero return skips
// the reading and falls through to the clean-up with ok still false.
bool LibpngRows(FILE* file, uint8_t* out, size_t row_bytes, uint32_t height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (info != nullptr && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, file);
    png_read_info(png, info);
    // png_read_row writes a whole row unchecked, so a size that differs from the caller's must
    // stop here or out would be overrun.
    if (png_get_rowbytes(png, info) == row_bytes) {
      for (uint32_t y = 0; y < height; ++y) png_read_row(png, out + y * row_bytes, nullptr);
      ok = true;
    }
  }
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  return ok;
}

// Inflates everything into one buffer of filter byte plus row, then undoes the filters in place
// and copies the rows out without their filter bytes.
std::vector<uint8_t> Unfiltered(const PngFile& png, size_t row_bytes, uint32_t pixel_bits) {
  const size_t stride = row_bytes + 1;
  std::vector<uint8_t> filtered(stride * png.height);
  DZip* zip = new DZip();
  EXPECT_EQ(zip->InitDecompress(15), DZip::kOk);
  // Input 7 bytes and output 5 bytes at a time, to cross every boundary.
  size_t fed = 0, written = 0;
  int r = DZip::kOk;
  for (int guard = 0; guard < 100000000 && r != DZip::kStreamEnd; ++guard) {
    if (zip->avail_in == 0 && fed < png.idat.size()) {
      const size_t n = std::min<size_t>(7, png.idat.size() - fed);
      zip->SetInBuffer(png.idat.data() + fed, static_cast<uint32_t>(n));
      fed += n;
    }
    const size_t room = std::min<size_t>(5, filtered.size() - written);
    zip->SetOutBuffer(filtered.data() + written, static_cast<uint32_t>(room));
    r = zip->Decompress(1);
    written += room - zip->avail_out;
    if (r == DZip::kBufferError && fed == png.idat.size()) break;
    // kBufferError is negative as well, but while input remains it only asks for more, so it must
    // not end the loop.
    if (r < 0 && r != DZip::kBufferError) break;
    if (room == 0 && r != DZip::kStreamEnd) break;
  }
  EXPECT_EQ(r, DZip::kStreamEnd);
  EXPECT_EQ(written, filtered.size());
  delete zip;

  std::vector<uint8_t> rows(row_bytes * png.height);
  for (uint32_t y = 0; y < png.height; ++y) {
    uint8_t* row = &filtered[y * stride];
    // The row above was already unfiltered in place, as the prediction requires, so rows must go
    // top to bottom. The + 1 steps over its filter byte.
    const uint8_t* above = y == 0 ? nullptr : &filtered[(y - 1) * stride] + 1;
    EXPECT_EQ(UnPredict_PNG_row(static_cast<uint32_t>(row_bytes), pixel_bits, row + 1, above, row[0]), 0)
        << "row " << y;
    std::copy(row + 1, row + 1 + row_bytes, rows.begin() + static_cast<long>(y * row_bytes));
  }
  return rows;
}

TEST(PngSuite, InflateAndUnfilterMatchLibpng) {
  FB_REQUIRE_CORPUS();
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fbtest::CorpusPath("pngsuite"))) {
    const std::string name = entry.path().filename().string();
    // x*: deliberately corrupt files.
    if (entry.path().extension() != ".png" || name[0] == 'x') continue;
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PngFile png;
    ASSERT_TRUE(ParseChunks(bytes, &png));
    EXPECT_EQ(png.bad_crcs, 0);
    // Interlaced files are checked for chunks and CRCs only: their passes have rows of differing
    // widths, while Unfiltered assumes one stride.
    if (png.interlace != 0) continue;
    // Samples per pixel by colour type; the zeros stand at 1 and 5, which PNG does not define.
    // Type 6 at depth 16 gives 4 * 16 = 64 bits.
    const uint32_t channels[] = {1, 0, 3, 1, 2, 0, 4};
    ASSERT_LE(png.colour_type, 6);
    const uint32_t pixel_bits = png.depth * channels[png.colour_type];
    // Rows are padded to whole bytes: 5 pixels of 1 bit give (5 + 7) / 8 = 1 byte.
    const size_t row_bytes = (static_cast<size_t>(png.width) * pixel_bits + 7) / 8;

    std::vector<uint8_t> expected(row_bytes * png.height);
    FILE* file = std::fopen(entry.path().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    const bool read = LibpngRows(file, expected.data(), row_bytes, png.height);
    std::fclose(file);
    ASSERT_TRUE(read);
    ASSERT_EQ(Unfiltered(png, row_bytes, pixel_bits), expected);
    ++checked;
  }
  // Keeps the test from passing when the directory is empty or nearly all files were skipped.
  EXPECT_GT(checked, 100);
}

}  // namespace
