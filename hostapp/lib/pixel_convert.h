// Converting a decoded page into the layout a writer asks for.
//
// The target layout is what prepare write left in the target's page record:
// colour class, bits per pixel, palette entries and palette, plus the
// requests it appended (2 swap red and blue, 13 map to the record's palette
// or choose one, 14 reduce, dithering allowed or not).
#pragma once
#include "hostapp/lib/formatbase_host.h"  // ColourClassName
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "module/format_records.h"

class DCallback;
class DFrameBuffer;

namespace fbhost {

// Reads the rows of a decoded page as RGBA. Palette pages go through their
// palette, gray through r = g = b. A page with a transparent colour or index
// (record field 1084, not 0xFFFFFFFF) gives alpha 0 to the pixels of that
// colour or index, keeping their colour; colour values are compared as
// red + green * 256 + blue * 65536, gray levels as g * 0x010101.
class PixelSource {
 public:
  explicit PixelSource(const FormatPageInfo& page);
  // False for a page without frame or with a bit count other than 1, 8, 16, 24, 32.
  bool valid() const { return valid_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The page's pixels carry alpha of their own, or a transparent colour.
  bool has_alpha() const { return has_alpha_; }
  // Whether a pixel of that index, gray level (times 0x010101) or colour
  // reads as transparent.
  bool IsTransparentKey(uint32_t key) const { return use_transparent_ && key == transparent_; }
  void Row(int y, uint8_t* rgba) const;

 private:
  const FormatPageInfo& page_;
  const uint8_t* bits_ = nullptr;
  int64_t stride_ = 0;
  int width_ = 0, height_ = 0, bit_count_ = 0;
  bool valid_ = false, has_alpha_ = false;
  bool use_transparent_ = false;
  uint32_t transparent_ = 0;
};

struct ConvertReport {
  std::vector<std::string> steps;  // what was done, for -v
  int palette_size = 0;            // entries of a palette target
  bool palette_exact = false;      // the chosen palette holds every colour
  // For a source with transparency: some pixel of the converted page shows
  // another alpha than it had, and whether any pixel still shows through.
  bool alpha_changed = false;
  bool alpha_left = false;
};

// What choosing an image type for a page looks at: its transparency and
// how many colours a palette needs for it. Counts stop above 256.
constexpr int kManyColours = 257;
struct PageSurvey {
  bool transparent = false;  // some pixel has alpha below 255
  bool hidden = false;       // some alpha lies below half: a palette gives them an entry
  int shown_colours = 0;     // distinct colours of the pixels of alpha from half up
  int all_colours = 0;       // distinct colours of every pixel, whatever its alpha
  bool coloured = false;     // some pixel of alpha from half up is not gray
  // Entries a palette needs to hold the page without losing a colour, with
  // an entry for the hidden pixels or without one; kManyColours when more
  // than 256.
  int PaletteEntries() const {
    return std::max(shown_colours + (hidden ? 1 : 0), all_colours);
  }
};
// A page without a frame surveys as opaque and without colours.
PageSurvey SurveyPage(const FormatPageInfo& page);

// Whether the layout that prepare write left in dst (with its requests)
// drops all transparency the page has: no alpha channel and no request 15
// for a transparent entry or colour. (An entry or a colour keeps partial
// alpha as transparent or opaque; that is the best a palette format does.)
bool LosesTransparency(const PageSurvey& survey, const FormatPageInfo& dst, const FormatRequestList* requests);

// Whether converting src into the layout of dst maps it onto the fixed
// palette the record carries (request 13 with 0: black and white, a gray
// ramp) although the page has colours that palette lacks.
bool LosesColoursToFixedPalette(const FormatPageInfo& src, const FormatPageInfo& dst,
                                const FormatRequestList* requests);

// Whether converting src into the layout of dst (with its requests) gives
// src's own bytes: the same bit count and colour class, samples of the same
// meaning and order, no swap of red and blue, and no transparent colour
// that the target would drop or key. Such a page is written from its own
// frame: see AdoptPage.
bool TakesPageAsIs(const FormatPageInfo& src, const FormatPageInfo& dst, const FormatRequestList* requests);

// For a page that TakesPageAsIs: fills dst's record as ConvertPage would
// (size, gray ramp) without a frame of its own; the caller points dst.frame
// at src.frame, which must live until the page is written.
void AdoptPage(const FormatPageInfo& src, FormatPageInfo& dst, ConvertReport* report);

// Converts src into the layout of dst (colour class, header.biBitCount,
// header.biClrUsed and palette) and carries out the requests 2, 13 and 14
// of requests, and 15: a page with transparent pixels converted into a
// palette gets an entry of its own for them; in a gray or colour target,
// when every pixel is transparent or opaque, the transparent pixels take
// one value that no opaque pixel has (dst.transparent names either). out is created with src's size and dst's bit count; dst's
// width and height are set, and a palette that was chosen (or a default
// black-and-white or gray ramp standing in for an empty one) is written to
// dst. A page of palette indices or gray levels converts into a palette
// layout through a table from value to index, and a page already in the
// target's layout is copied row by row: neither looks at colours per pixel.
// progress (optional) is started for each pass over the rows and ticked per
// row; a Tick of 0 stops the conversion with kCancelled. Returns 0,
// corelib::kNotSupported for a layout or request it does not know, the
// frame buffer's status when out cannot be created, or kCancelled.
int32_t ConvertPage(const FormatPageInfo& src, FormatPageInfo& dst, const FormatRequestList* requests,
                    DFrameBuffer& out, ConvertReport* report, DCallback* progress = nullptr);

}  // namespace fbhost
