/*
 * Writes a many-frame GIF into memory with giflib, and plays such a file back by composing its
 * frames. AnimatedGifFile opens an encoder whose output goes through Append into a vector, then
 * calls PutFrame for one frame that covers the screen and for each rectangle moving over it.
 * GiflibComposeAll lets giflib pull the bytes through Read, then draws every saved image on one
 * canvas that carries over from frame to frame. Both callbacks find their state in the UserData of
 * the GIF handle.
 */
#include "bench/bench_animation.h"

#include <gif_lib.h>

#include <cstring>

#include "bench/bench_images.h"

namespace bench {
namespace {

int Append(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

struct Reader {
  const uint8_t* data;
  size_t size, pos;
};

// Near the end this hands over fewer bytes than asked, then 0, which giflib takes as a failed
// read.
int Read(GifFileType* gif, GifByteType* out, int count) {
  auto* r = static_cast<Reader*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(count), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// Lies above the 216 colours in use, and (index + 37) % 216 cannot reach it.
constexpr int kTransparent = 255;

bool PutFrame(GifFileType* gif, const Image& im, int left, int top, int width, int height, int disposal) {
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = disposal;
  gcb.DelayTime = 4;
  gcb.TransparentColor = kTransparent;
  GifByteType extension[4];
  EGifGCBToExtension(&gcb, extension);
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) != GIF_OK ||
      EGifPutImageDesc(gif, left, top, width, height, false, nullptr) != GIF_OK)
    return false;
  std::vector<GifPixelType> row(static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Holes are 16 by 16 blocks on diagonals: x 16, y 64 gives 1 + 4 = 5, a hole. Column 0 marks
      // the first frame, so later frames must start at 1 or more.
      const bool hole = left != 0 && ((x / 16 + y / 16) % 5 == 0);
      const uint8_t index = im.pixels[static_cast<size_t>(top + y) * im.width + static_cast<size_t>(left + x)];
      // Later frames show the picture shifted in colour, so that they differ
      // from what they cover.
      row[static_cast<size_t>(x)] =
          hole ? static_cast<GifPixelType>(kTransparent) : static_cast<GifPixelType>(left == 0 ? index : (index + 37) % 216);
    }
    if (EGifPutLine(gif, row.data(), width) != GIF_OK) return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> AnimatedGifFile(const Image& im, uint32_t frames) {
  std::vector<uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, Append, &error);
  if (gif == nullptr) return {};
  GifColorType colours[256] = {};
  // A 6 by 6 by 6 colour cube in steps of 51: index 100 has levels 2, 4, 4, which gives 102, 204,
  // 204.
  for (int i = 0; i < 216; ++i) {
    const auto level = [](int v) { return static_cast<GifByteType>(v * 51); };
    colours[i] = {level(i / 36), level(i / 6 % 6), level(i % 6)};
  }
  ColorMapObject* map = GifMakeMapObject(256, colours);
  EGifSetGifVersion(gif, true);
  const int w = static_cast<int>(im.width), h = static_cast<int>(im.height);
  bool ok = EGifPutScreenDesc(gif, w, h, 8, 0, map) == GIF_OK &&
            PutFrame(gif, im, 0, 0, w, h, DISPOSE_DO_NOT);
  const int fw = w / 3, fh = h / 3;
  for (uint32_t i = 1; ok && i < frames; ++i) {
    // With w 1024, fw 341 and 30 frames, left runs from 23 to 660, and 660 + 341 = 1001 stays on
    // the screen.
    const int left = 1 + static_cast<int>(i) * (w - fw - 1) / static_cast<int>(frames);
    const int top = 1 + static_cast<int>(i * 7 % frames) * (h - fh - 1) / static_cast<int>(frames);
    ok = PutFrame(gif, im, left, top, fw, fh, i % 3 == 0 ? DISPOSE_PREVIOUS : DISPOSE_DO_NOT);
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return ok ? out : std::vector<uint8_t>{};
}

bool GiflibComposeAll(const std::vector<uint8_t>& file, size_t stride, uint8_t* out) {
  Reader reader{file.data(), file.size(), 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, Read, &error);
  if (gif == nullptr) return false;
  if (DGifSlurp(gif) != GIF_OK || gif->SColorMap == nullptr) {
    DGifCloseFile(gif, &error);
    return false;
  }
  const size_t height = static_cast<size_t>(gif->SHeight), frame_bytes = stride * height;
  std::vector<uint8_t> canvas(frame_bytes, 0), saved;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    GraphicsControlBlock gcb{};
    // Holds for an image without a graphics control block; being negative, it matches no index.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &gcb);
    // Taken before this frame is drawn, and swapped back once the frame has been copied to out.
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    const GifImageDesc& d = image.ImageDesc;
    for (int y = 0; y < d.Height && d.Top + y < gif->SHeight; ++y) {
      const GifByteType* in = image.RasterBits + static_cast<size_t>(y) * d.Width;
      uint8_t* row = canvas.data() + static_cast<size_t>(d.Top + y) * stride + static_cast<size_t>(d.Left) * 4;
      for (int x = 0; x < d.Width && d.Left + x < gif->SWidth; ++x, row += 4) {
        if (in[x] == gcb.TransparentColor || in[x] >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[in[x]];
        row[0] = c.Blue, row[1] = c.Green, row[2] = c.Red, row[3] = 255;
      }
    }
    if (out != nullptr) std::memcpy(out + static_cast<size_t>(i) * frame_bytes, canvas.data(), frame_bytes);
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) canvas.swap(saved);
  }
  DGifCloseFile(gif, &error);
  return true;
}

}  // namespace bench
