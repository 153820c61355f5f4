// The JPEG codec of the host codec library.
//
// A format derives from JPEG_Core and supplies the four data callbacks; the
// codec parses markers, entropy-codes, converts colours and hands rows over.
// Samples travel in the frame buffer's byte order in both directions: blue,
// green, red for colour, one byte for grey. The codec always passes whole
// rows to PutImageData and asks GetImageData for whole rows, one call per row.
//
// Reading: ReadPageInfo (optional) parses the headers and fills the public
// fields; Decode(1, 0xFFFFFFFF) then decodes from that state. Without
// ReadPageInfo, Decode reads the headers itself and delivers the layout the
// caller set in `colour` (grey or colour, converted as needed); when the
// caller also set `width` and `height`, a frame of another size is refused.
// A Decode consumes the state: a second one fails unless ReadPageInfo
// (which starts over from the data's start) comes between.
//
// Writing: set write_precision, then Encode(colour, width, height, quality).
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/codec.h"

// Further codec statuses (facility 5).
constexpr int32_t kCodecCancelled = static_cast<int32_t>(0x820501F4u);
// Decoded with damage: the data ended early or were corrupt. Every row was
// still delivered (the missing parts grey).
constexpr int32_t kCodecWarnDamaged = static_cast<int32_t>(0x42050005u);

// Coding processes of the frame header, as JPDT reports them.
enum : uint32_t {
  kJpegBaseline = 0,
  kJpegExtended = 1,
  kJpegProgressive = 2,
  kJpegArithmetic = 3,
  kJpegArithmeticProgressive = 4,
};

struct JpegCodecState;

class JPEG_Core {
 public:
  // Objects come from the host allocator: new yields null when memory runs
  // out, delete (through the virtual destructor) returns the memory.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  explicit JPEG_Core(uint32_t creation_argument = 0);
  virtual ~JPEG_Core();
  JPEG_Core(const JPEG_Core&) = delete;
  JPEG_Core& operator=(const JPEG_Core&) = delete;

  // kCodecSuccess; kCodecWarnDamaged when the data were cut short or damaged
  // (every row delivered); kCodecCancelled when PutImageData called
  // AbortDecode; kCodecUnsupported for data it cannot decode (component
  // counts other than 1, 3 and 4 — or other than 1 and 3 at 12 bits —, a
  // frame of the wrong size, corrupt headers, too many scans, arithmetic,
  // lossless or hierarchical coding at 12 bits); kCodecOutOfMemory.
  virtual int32_t Decode(int mode, uint32_t flags);
  // kCodecSuccess, the first negative status of a data callback, or a codec
  // failure (kCodecInvalidArgument for an empty or oversized image).
  // Quality is 1..100 (0 gives 75, more than 100 gives 100).
  virtual int32_t Encode(uint32_t colour_flag, uint32_t image_width, uint32_t image_height,
                         uint8_t quality);

  // Data callbacks.
  // Takes count compressed bytes; a negative result stops Encode with it.
  virtual int32_t PutCompressedData(const uint8_t* bytes, uint32_t count) = 0;
  // Fills dest with the next count sample bytes; negative stops Encode.
  virtual int32_t GetImageData(uint8_t* dest, uint32_t count) = 0;
  // Fills up to count bytes; returns how many (0 at the end of the data).
  virtual uint32_t GetCompressedData(uint8_t* buffer, uint32_t count) = 0;
  // Receives decoded sample bytes. It may call AbortDecode to cancel.
  virtual void PutImageData(const uint8_t* bytes, uint32_t count) = 0;

  // Called when the codec starts pulling or pushing compressed data.
  virtual void d_src_init_src();
  virtual void d_dst_init_dst();

  // Parses the headers through GetCompressedData and fills colour, width,
  // height, jpeg_type, sample_precision and the densities. The three
  // out-arguments may be null; when given they receive width, height and
  // the number of components. kCodecSuccess or a failure.
  int32_t ReadPageInfo(uint32_t* out_width, uint32_t* out_height, uint32_t* out_components);

  uint32_t colour = 0;  // 1 three components (CMYK and YCCK included), 0 grey
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t jpeg_type = 0;         // kJpegBaseline .. kJpegArithmeticProgressive
  uint32_t write_precision = 8;   // 8 or 12
  uint32_t creation_argument = 0;
  uint32_t sample_precision = 0;  // 8 or 12, from ReadPageInfo
  // Dots per inch; 0 when the file does not say (no JFIF density, or an
  // aspect ratio only).
  uint16_t density_x = 0;
  uint16_t density_y = 0;

 protected:
  // Cancels a running Decode from inside PutImageData: it unwinds through
  // our own frames only and Decode returns kCodecCancelled.
  [[noreturn]] static void AbortDecode();

 private:
  int32_t Decode8();
  int32_t Encode8(uint32_t colour_flag, uint32_t image_width, uint32_t image_height,
                  uint8_t quality);
  int32_t Decode12();
  int32_t Encode12(uint32_t colour_flag, uint32_t image_width, uint32_t image_height,
                   uint8_t quality);
  int32_t StartDecoder();
  void EndDecoder();
  JpegCodecState* state_ = nullptr;  // libjpeg objects between ReadPageInfo and Decode
  bool decoded_ = false;
};
