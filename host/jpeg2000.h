// The JPEG 2000 codec of the host codec library: JP2 files and bare
// codestreams, decoded to 8-bit frame rows and encoded from them.
//
// The codec touches no file and no stream of its own: a subclass supplies
// the input and the output through the virtual operations below, in this
// order (it is the order of the table a host and a module share).
#pragma once
#include <cstdint>

#include "codec.h"

// The two forms of JPEG 2000 data. The values are those of the J2ST
// parameter.
enum JPEG2000_Fmt : int32_t {
  JPEG2000_JP2 = 0,      // a JP2 file: signature box, header boxes, codestream box
  JPEG2000_JPC = 1,      // a bare codestream: SOC, then SIZ
  JPEG2000_Unknown = -1  // neither
};

// Enumerated colour spaces of a JP2 colour specification box.
enum : uint32_t {
  kJp2ColourSRGB = 16,
  kJp2ColourGray = 17,
  kJp2ColourSYCC = 18,
};

// Failures of this codec beyond those of host/codec.h (facility 5).
constexpr int32_t kJ2kDamaged = static_cast<int32_t>(0x820507D1u);   // damaged or truncated data
constexpr int32_t kJ2kTooLarge = static_cast<int32_t>(0x820507D2u);  // image beyond the decode limit
constexpr int32_t kJ2kEncodeFailed = static_cast<int32_t>(0x820507D3u);

// The largest image decoded: width x height x components samples. The
// library holds every sample as a 32-bit integer while it decodes, so this
// is 4 GiB of its memory.
constexpr uint64_t kJ2kMaxSamples = uint64_t{1} << 30;

class JPEG2000 {
 public:
  JPEG2000();
  JPEG2000(const JPEG2000&) = delete;
  JPEG2000& operator=(const JPEG2000&) = delete;

  // Input: returns the number of bytes placed in buffer (at most count);
  // 0 means the input has ended (or the reader was cancelled).
  virtual uint32_t ReadInput(void* buffer, uint32_t count) = 0;
  // origin 0 start, 1 current, 2 end. 0 on success; any other value fails.
  virtual int32_t SeekInput(int32_t offset, int32_t origin) = 0;
  // Output: a stream result (high half a status, negative = failure; low
  // half the bytes written). Fewer bytes than count is a failure too.
  virtual uint64_t WriteOutput(const void* buffer, uint32_t count) = 0;
  // As SeekInput, on the output.
  virtual int32_t SeekOutput(int32_t offset, int32_t origin) = 0;
  // The length of the input in bytes, negative when it is not known. The
  // library measures every box and marker segment against it.
  virtual int64_t InputSize() = 0;
  virtual ~JPEG2000();

  // Seeks the input to 0 and looks at its first 12 bytes.
  JPEG2000_Fmt GetFormat();

  // Reads the headers. components is the number of colour channels (alpha
  // and other extra channels are not counted); depth is bits per sample
  // minus one (0: one bit per sample); colour_space the enumerated colour
  // space of a JP2 file (0 for a codestream or when the file gives none).
  // kCodecSuccess, or a failure: zero width or height and images beyond
  // kJ2kMaxSamples are refused here.
  int32_t GetPageInfo(uint16_t* components, uint32_t* height, uint32_t* width, uint8_t* depth,
                      uint32_t* colour_space, int32_t* format);

  // Decodes the whole image from the start of the input and writes it
  // through WriteOutput, top row first, each row packed without padding:
  // (width + 7) / 8 bytes of bits (most significant first, 1 = white) for a
  // one-bit gray image, width bytes of gray, or width x 3 bytes of blue,
  // green, red when the image is colour (three colour channels, or the
  // colour space 16 or 18). Samples are brought to 8 bits; subsampled
  // channels are upsampled, palettes applied and sYCC converted to RGB.
  int32_t Decode();

  // Encodes height rows of width x components bytes (components 1, gray, or
  // 3, blue, green, red), top row first, without padding, as a JP2 file or a
  // codestream. bits_per_pixel is 8 x components. quality 100 is lossless;
  // 1 to 99 are lossy, with a compression ratio that rises as the quality
  // falls. The stream's failing status when the output fails.
  int32_t Encode(int32_t format, uint32_t width, uint32_t height, uint32_t bits_per_pixel,
                 uint32_t components, const uint8_t* buffer, uint32_t quality);

  // The library's last error message of the most recent call, for a host
  // that shows more than the status ("" when there was none).
  const char* LastMessage() const { return message_; }

  // Used by the library's callbacks.
  void SetMessage(const char* text);
  void NoteOutputStatus(int32_t status) {
    if (output_status_ == 0) output_status_ = status;
  }

 private:
  char message_[160];
  int32_t output_status_ = 0;
};
