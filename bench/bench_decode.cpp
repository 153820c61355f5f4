// Decoding throughput of TGA, PNG and GIF on a photo-like 2048 x 2048 image,
// through the format's entry points as a host calls them, and the same files
// decoded by libpng and giflib. After the run the ratio of our time to the
// peer's is printed (below 1: we are faster).
//
// Inputs are made at run time by ImageMagick from a plasma fractal (smooth
// areas with fine detail, so run-length, deflate and LZW all have work).
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/corelib30.h"
#include "module/format_registration.h"
#include "params/format_params.h"

namespace {

// Side of the square input in pixels. The peers' buffers are sized from it, and GiflibDecode
// refuses an image larger than this.
constexpr int kSize = 2048;

// ---- Inputs ---------------------------------------------------------------

std::string Magick() {
  // The real ImageMagick; a stand-in may come first on PATH.
  for (const char* m : {"/usr/bin/convert", "convert"}) {
    // The shell returns the status of grep, the last command of the pipe, so 0 means that the
    // program ran and named itself ImageMagick.
    const std::string probe = std::string(m) + " -version 2>/dev/null | grep -q ImageMagick";
    if (std::system(probe.c_str()) == 0) return m;
  }
  return {};
}

// A file that cannot be opened reads as an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// name -> file bytes, made once per run (empty when ImageMagick is missing).
const std::vector<uint8_t>& Input(const std::string& name) {
  // Filled during the first call only, so the references handed out stay valid for the rest of the
  // run.
  static std::map<std::string, std::vector<uint8_t>> inputs;
  static bool made = false;
  if (!made) {
    // Set before the work starts, so a failed attempt is not repeated by every benchmark that
    // asks.
    made = true;
    const std::string magick = Magick();
    // mkdtemp writes the final name over the X characters, so this must be an array that can be
    // changed.
    char dir[] = "/tmp/fbbenchXXXXXX";
    if (!magick.empty() && mkdtemp(dir) != nullptr) {
      const std::string d = dir;
      const std::string size = std::to_string(kSize) + "x" + std::to_string(kSize);
      const std::string photo = d + "/photo.png";
      // The fixed seed asks for the same fractal on every run, which keeps timings of separate
      // runs comparable.
      const std::string make =
          magick + " -size " + size + " -seed 7 plasma:fractal -blur 0x1 -depth 8 " + photo;
      if (std::system(make.c_str()) == 0) {
        // (name, options, coder). The posterized run-length file has the
        // long runs of flat areas that a photo lacks.
        const char* const outs[][3] = {
            {"tga_raw", "-compress None", "tga"},
            {"tga_rle", "-compress RLE", "tga"},
            {"tga_rle_flat", "-posterize 6 -compress RLE", "tga"},
            {"png", "-define png:color-type=2", "png"},
            {"gif", "+dither -colors 256", "gif"}};
        // The files carry no extension, so the coder in front of the path, as in tga:, decides the
        // format written.
        for (const auto& o : outs) {
          const std::string path = d + "/" + o[0];
          const std::string cmd =
              magick + " " + photo + " " + o[1] + " " + o[2] + ":" + path;
          // A conversion that fails leaves its name out of the map, and only the benchmarks that
          // need that file are skipped.
          if (std::system(cmd.c_str()) == 0) inputs[o[0]] = ReadAll(path);
          // Each file is removed as soon as it is read, because rmdir below works only on an empty
          // directory.
          std::remove(path.c_str());
        }
      }
      std::remove(photo.c_str());
      rmdir(dir);
    }
  }
  // Static because a reference to it is returned.
  static const std::vector<uint8_t> none;
  auto it = inputs.find(name);
  return it == inputs.end() ? none : it->second;
}

// ---- Ours -----------------------------------------------------------------

// One decode of page 0 into a frame the caller keeps between runs.
int32_t DecodeOnce(const FormatRegistration& f, DSIO* stream, DFrameBuffer* frame) {
  FormatValueList values;
  FormatRequestList requests;
  ValueList_Init(&values, -4);
  RequestList_Init(&requests, -4);
  FormatPageInfo info{};
  info.values = &values;
  info.header.biSize = sizeof(BitmapInfoHeader);
  info.header.biPlanes = 1;
  info.key_colour = info.transparent = kNoColour;

  void* handle = nullptr;
  uint32_t pages = 0;
  // From here on each step runs only while st is not negative, so the first failure passes through
  // to the return value and the clean-up still happens.
  int32_t st = f.create(0, &handle);
  if (st >= 0) {
    // The stream is shared by all runs and stands wherever the last one stopped.
    stream->Seek(kSeekBegin, 0);
    st = f.open(handle, stream, &pages);
  }
  // Only page 0 is decoded, so a file with more pages, or none, counts as an error instead of
  // giving a time for part of the work.
  if (st >= 0 && pages != 1) st = -1;
  if (st >= 0) st = f.page_info(handle, 0, stream, &info);
  // The frame is made anew only when size or depth differ. In the timed loop they do not, so the
  // allocation stays out of the measurement.
  if (st >= 0 && (frame->GetWidth() != info.header.biWidth ||
                  frame->GetHeight() != info.header.biHeight ||
                  frame->GetBitCount() != info.header.biBitCount))
    st = frame->Create(info.header.biWidth, info.header.biHeight, info.header.biBitCount);
  info.frame = frame;
  if (st >= 0) {
    // A format may offer only the reader for all pages; it then gets a list with this single page.
    if (f.read_page != nullptr) {
      st = f.read_page(handle, 0, stream, &info, &requests, nullptr);
    } else {
      FormatPageInfo* all[1] = {&info};
      st = f.read_all_pages(handle, 1, stream, all, nullptr, nullptr);
    }
  }
  // Reached after failures too, so a handle from create is released even when open refused the
  // file.
  if (handle != nullptr) f.free(handle);
  ValueList_Clear(&values);
  RequestList_Clear(&requests);
  return st;
}

// Runs one of our formats on one named input. Whatever would make the timing meaningless, such as
// no reader, no input or a refused file, skips the benchmark with a message.
void Ours(benchmark::State& state, const FormatRegistration* f, const char* input) {
  if (f->open == nullptr || (f->read_page == nullptr && f->read_all_pages == nullptr)) {
    state.SkipWithError("this format has no reader in this build");
    return;
  }
  const std::vector<uint8_t>& bytes = Input(input);
  if (bytes.empty()) {
    state.SkipWithError("no input (ImageMagick missing?)");
    return;
  }
  DSizedMemoryBlock stream;
  stream.Assign(bytes.data(), bytes.size());
  DFrameBuffer frame;
  // An untimed decode that proves the input is accepted and also creates the frame which the loop
  // then reuses.
  if (DecodeOnce(*f, &stream, &frame) < 0) {
    state.SkipWithError("our decoder refused the input");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DecodeOnce(*f, &stream, &frame));
  // Throughput counts the bytes of the decoded frame, not of the file, whose size appears as a
  // counter of its own.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.GetByteCount());
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// ---- libpng ---------------------------------------------------------------

struct MemoryReader {
  const uint8_t* data;
  size_t size, pos;
};

void PngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp in LibpngDecode, so a truncated file ends as
  // false there.
  if (count > r->size - r->pos) png_error(png, "short");
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
}

// Rows decoded straight into a caller buffer, blue-green-red like our frames.
// No C++ objects live here: longjmp may leave it.
bool LibpngDecode(const std::vector<uint8_t>& bytes, uint8_t* pixels, size_t stride) {
  MemoryReader reader{bytes.data(), bytes.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Must stand before the first call that can raise an error. A later failure comes back here with
  // a value other than 0, and both structures are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, PngRead);
  png_read_info(png, info);
  // This and the interlace handling have to be requested before png_read_update_info, which fixes
  // the row format.
  png_set_bgr(png);
  const png_uint_32 height = png_get_image_height(png, info);
  // Gives 1 for a plain file and 7 for an Adam7 one. Each pass goes over the same rows again and
  // fills in more of their pixels, so the buffer must be kept between passes.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  for (int p = 0; p < passes; ++p)
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + y * stride, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void Libpng(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Input("png");
  if (bytes.empty()) {
    state.SkipWithError("no input (ImageMagick missing?)");
    return;
  }
  // Rounds the row up to a multiple of 4: 2048 x 3 = 6144 stays as it is, while 6141 would become
  // 6144.
  const size_t stride = (static_cast<size_t>(kSize) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> pixels(stride * kSize);
  for (auto _ : state) benchmark::DoNotOptimize(LibpngDecode(bytes, pixels.data(), stride));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pixels.size());
}

// ---- giflib ---------------------------------------------------------------

int GifRead(GifFileType* gif, GifByteType* out, int count) {
  // Unlike PngRead this does not raise an error on a short read; it returns the smaller count and
  // leaves the verdict to giflib.
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(count), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// The image's index rows into a caller buffer, as our 8-bit GIF pages hold them.
bool GiflibDecode(const std::vector<uint8_t>& bytes, uint8_t* pixels, size_t stride) {
  MemoryReader reader{bytes.data(), bytes.size(), 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, GifRead, &error);
  if (gif == nullptr) return false;
  // Stays false unless an image is found and all its rows are read, so a file with extensions
  // alone is a failure.
  bool ok = false;
  GifRecordType type;
  while (DGifGetRecordType(gif, &type) == GIF_OK && type != TERMINATE_RECORD_TYPE) {
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) != GIF_OK) break;
      const int width = gif->Image.Width, height = gif->Image.Height;
      // The caller's buffer has room for kSize rows of kSize pixels and no more. Interlaced images
      // are refused because their rows do not arrive from top to bottom.
      ok = width <= kSize && height <= kSize && !gif->Image.Interlace;
      for (int y = 0; ok && y < height; ++y)
        ok = DGifGetLine(gif, pixels + y * stride, width) == GIF_OK;
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK) break;
      // The blocks of an extension must be read to the last one, or the next record type would be
      // looked for in the middle of its data.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) break;
    }
  }
  DGifCloseFile(gif, &error);
  return ok;
}

void Giflib(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Input("gif");
  if (bytes.empty()) {
    state.SkipWithError("no input (ImageMagick missing?)");
    return;
  }
  // One byte per pixel, as these are palette indices. The throughput shown for giflib thus counts
  // a third of the bytes per pixel that the libpng one does.
  const size_t stride = (static_cast<size_t>(kSize) + 3) & ~size_t{3};
  std::vector<uint8_t> pixels(stride * kSize);
  if (!GiflibDecode(bytes, pixels.data(), stride)) {
    state.SkipWithError("giflib refused the input");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(GiflibDecode(bytes, pixels.data(), stride));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pixels.size());
}

// The second argument becomes part of the name, here Ours/tga_raw. The ratios in main look their
// times up by such names.
BENCHMARK_CAPTURE(Ours, tga_raw, &kTgaRegistration, "tga_raw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, tga_rle, &kTgaRegistration, "tga_rle")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, tga_rle_flat, &kTgaRegistration, "tga_rle_flat")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, png, &kPngRegistration, "png")->Unit(benchmark::kMillisecond);
BENCHMARK(Libpng)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, gif, &kGifRegistration, "gif")->Unit(benchmark::kMillisecond);
BENCHMARK(Giflib)->Unit(benchmark::kMillisecond);

// Console output as usual, and the times kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Skipped benchmarks and aggregates such as means are left out. With repetitions the last run
    // of a name replaces the earlier ones.
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // Prints nothing when either time is missing, for instance because a filter left that benchmark
  // out. 12 ms against 16 ms gives 0.75.
  void PrintRatio(const char* ours, const char* peer, const char* label) const {
    auto a = times_.find(ours), b = times_.find(peer);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%s: ours / peer time = %.2f\n", label, a->second / b->second);
  }

 private:
  // Times are in the unit of each benchmark; both sides of a ratio must use the same one, as they
  // do with milliseconds.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the options it knows out of argv, so whatever is left over is an unknown one and ends
  // the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Only possible after the run, when the reporter has collected the times.
  reporter.PrintRatio("Ours/png", "Libpng", "PNG decode vs libpng");
  reporter.PrintRatio("Ours/gif", "Giflib", "GIF decode vs giflib");
  benchmark::Shutdown();
  return 0;
}
