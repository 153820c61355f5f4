// PNG encoding beside libpng: the same RGB rows, the same deflate level and
// adaptive filtering on both sides, output into memory. Per image: the
// minimum time over interleaved rounds and the file size of each, their
// ratios, and a check that libpng decodes our file to the input pixels.
#include "bench/bench_png_encode.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_images.h"
#include "bench/bench_peers.h"
#include "host/corelib30.h"
#include "module/format_registration.h"
#include "params/format_params.h"

namespace bench {

namespace {

// The row callback's cursor: next is the row to deliver, starting at 0 for each file written.
struct Rows {
  const Image* image;
  uint32_t next;
};

int32_t NextRow(uint8_t* row, void* context) {
  auto* r = static_cast<Rows*>(context);
  const size_t bytes = size_t{r->image->width} * r->image->channels;
  // Image rows are packed, so row r starts at r times bytes: with 2048 RGB pixels a row takes 6144
  // bytes and row 2 starts at 12288. The increment moves on to the next row for the following
  // call.
  std::memcpy(row, r->image->pixels.data() + bytes * r->next++, bytes);
  return 0;
}

// One file through the module's write entry points, as a host calls them.
// The rows are red first, as the host delivers them after request 2.
std::vector<uint8_t> OurEncode(const Image& image, uint32_t level) {
  FormatValueList values;
  ValueList_Init(&values, -4);
  // The chain stops at the first parameter the list refuses, and set then keeps the writer from
  // running on a partial list. The level is stored plus one, so level 6 goes in as 7.
  const bool set = ValueList_SetInteger(&values, param::kITYP, image.channels == 4 ? 21 : 16) &&
                   ValueList_SetInteger(&values, param::kFILT, 5) &&
                   ValueList_SetInteger(&values, param::kCLEV, level + 1);
  FormatPageInfo info{};
  info.values = &values;
  info.header.biSize = sizeof(BitmapInfoHeader);
  info.header.biPlanes = 1;
  info.header.biWidth = static_cast<int32_t>(image.width);
  info.header.biHeight = static_cast<int32_t>(image.height);
  info.key_colour = info.transparent = kNoColour;
  FormatRequestList requests;
  RequestList_Init(&requests, -4);
  FormatPageInfo* pages[1] = {&info};
  FormatRequestList* request_lists[1] = {&requests};
  uint64_t per_page = 0;
  int32_t status = 0;
  std::vector<uint8_t> file;
  void* handle = nullptr;
  // Create is reached only after prepare write agrees; otherwise the handle stays null and there
  // is nothing to free. A refusal at any step returns an empty file.
  if (set && kPngRegistration.prepare_write(1, &per_page, pages, request_lists, &status) >= 0 &&
      kPngRegistration.create(0, &handle) >= 0) {
    // The stream lives only in this block, so the finished bytes are copied into file before it
    // ends.
    DSizedMemoryBlock stream;
    Rows rows{&image, 0};
    RowProviderFn providers[1] = {NextRow};
    void* contexts[1] = {&rows};
    if (kPngRegistration.write_pages(handle, &stream, pages, providers, contexts, 1, nullptr) >= 0)
      file.assign(stream.Data(), stream.Data() + stream.GetDataSize());
  }
  if (handle != nullptr) kPngRegistration.free(handle);
  ValueList_Clear(&values);
  RequestList_Clear(&requests);
  return file;
}

// Appends to the caller's vector, so whoever starts a new file must empty it first.
void PngWrite(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}
// Data reaches the vector at once, so nothing is left to flush. It is still passed, because with a
// null one libpng would fall back to its stdio flush and treat the vector as a FILE.
void PngFlush(png_structp) {}

// No C++ objects live here: longjmp may leave it. Rows to write come in
// `rows`, output into `out`, filled beforehand by the caller.
bool LibpngEncode(const Image& image, int level, png_bytepp rows, std::vector<uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Here out becomes the pointer that png_get_io_ptr returns in PngWrite.
  png_set_write_fn(png, out, PngWrite, PngFlush);
  png_set_IHDR(png, info, image.width, image.height, 8,
               image.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  // With all filters allowed libpng chooses one for each row, the adaptive filtering the
  // comparison needs.
  png_set_filter(png, 0, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

double Seconds(void (*run)(void*), void* arg) {
  const auto start = std::chrono::steady_clock::now();
  run(arg);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Inputs and results of one case. The image is borrowed and rows points into its pixels, so it
// must outlive the job. Each round replaces ours and theirs, so after the loop they hold the last
// round's files.
struct Job {
  const Image* image;
  int level;
  std::vector<png_bytep> rows;
  std::vector<uint8_t> ours, theirs;
};

void RunOurs(void* p) {
  auto* j = static_cast<Job*>(p);
  j->ours = OurEncode(*j->image, static_cast<uint32_t>(j->level));
}
void RunLibpng(void* p) {
  auto* j = static_cast<Job*>(p);
  // Without this the rounds would pile up in one vector. Clearing keeps its capacity, so later
  // rounds rarely need to grow it.
  j->theirs.clear();
  (void)LibpngEncode(*j->image, j->level, j->rows.data(), &j->theirs);
}

// libpng reads our file back to the input pixels.
bool RoundTrips(const Job& j) {
  const size_t stride = size_t{j.image->width} * j.image->channels;
  std::vector<uint8_t> back(stride * j.image->height);
  // The layout asks for red first at 8 bits, as the input is held, so the buffers can be compared
  // byte for byte. An empty file from a refused write fails in the decoder and counts as a
  // mismatch.
  return LibpngDecode(j.ours, Layout{stride, false, false}, back.data()) && back == j.image->pixels;
}

void RunEncodeCase(const char* name, const Image& image, int level, int rounds) {
  Job j{&image, level, {}, {}, {}};
  const size_t stride = size_t{image.width} * image.channels;
  for (uint32_t y = 0; y < image.height; ++y)
    j.rows.push_back(const_cast<png_bytep>(image.pixels.data() + stride * y));
  // Larger than any real run, so the first round replaces both.
  double ours = 1e30, theirs = 1e30;
  for (int r = 0; r < rounds; ++r) {
    // Taking turns within a round spreads slow changes in machine speed over both encoders, and
    // the minimum drops rounds that were disturbed.
    ours = std::min(ours, Seconds(RunOurs, &j));
    theirs = std::min(theirs, Seconds(RunLibpng, &j));
  }
  std::printf("%-22s %8.2f ms  %9zu bytes%s\n", name, ours * 1e3, j.ours.size(),
              RoundTrips(j) ? "" : "  (LIBPNG READS OTHER PIXELS)");
  // Ratios are ours over libpng's: 30 ms against 60 ms prints 0.50, so below 1 means faster, or
  // smaller for the size.
  std::printf("%-22s   vs %-9s %8.2f ms  %9zu bytes  time %5.2f  size %5.3f\n", "", "libpng",
              theirs * 1e3, j.theirs.size(), ours / theirs,
              static_cast<double>(j.ours.size()) / static_cast<double>(j.theirs.size()));
}

}  // namespace

void RunPngEncodeCases(int rounds, const std::string& filter) {
  const char* kNames[] = {"png encode photo rgb8", "png encode screenshot", "png encode rgba8"};
  bool any = false;
  // Checked before any image is made, so a filter that matches nothing costs no generation and
  // prints no heading. For example, "rgba8" selects only the third case.
  for (const char* n : kNames) any |= filter.empty() || std::string(n).find(filter) != std::string::npos;
  if (!any) return;
  std::printf("encode, adaptive filters (FILT 5), deflate level 6, minimum of %d interleaved rounds\n",
              rounds);
  const uint32_t n = 2048;
  // Paired with kNames by index, so both lists must keep the same order. All three images are
  // built even when the filter selects one; the RGBA one alone holds 2048 * 2048 * 4 = 16777216
  // bytes.
  const Image images[] = {Photo(n, n, 3, 1), Screenshot(n, n, 2), Photo(n, n, 4, 3)};
  for (int k = 0; k < 3; ++k)
    if (filter.empty() || std::string(kNames[k]).find(filter) != std::string::npos)
      RunEncodeCase(kNames[k], images[k], 6, rounds);
}

}  // namespace bench
