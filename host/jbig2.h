// The JBIG2 codec of the host codec library: a decoder of JBIG2 files (file
// header, sequential or random-access organisation) and an encoder that
// writes them.
//
// Objects come from MKallocI (operator new yields null when memory runs
// out, or construct in place in a block of sizeof(DJbig2Codec)); all their
// memory comes from the host allocator.
#pragma once
#include <cstddef>
#include <cstdint>

class DSIO;

class DJbig2Codec {
 public:
  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t size, void* place) noexcept { return (void)size, place; }
  static void operator delete(void* p);
  static void operator delete(void*, void*) {}
  DJbig2Codec();
  ~DJbig2Codec();
  DJbig2Codec(const DJbig2Codec&) = delete;
  DJbig2Codec& operator=(const DJbig2Codec&) = delete;

  // Whether this build decodes JBIG2 (the decoding library is optional;
  // the encoder is always there).
  static bool DecoderAvailable();

  // ---- Decoding ------------------------------------------------------------
  // mode 2 decodes files that start with the JBIG2 file header; the other
  // arguments (a global-segment codec and two callbacks for embedded
  // streams) are not used by files and must be null / 0.
  int32_t InitDecoder(uint32_t mode, DJbig2Codec* globals, void* callback1, void* callback2,
                      uint32_t flags);
  // Takes the next piece of the file. 0: go on; non-zero: stop feeding
  // (out of memory, or the file passes the size limit).
  int32_t PumpData(const uint8_t* data, uint32_t count);
  // Called once after the last piece: reads the file header and the segment
  // headers and finds the pages. 0, or a negative status when the data are
  // not a JBIG2 file (no pages then).
  int32_t PreDecode();
  uint32_t GetPagesCount() const;
  // Whether the file ended early: inside a segment, or between segments
  // before its last page (or a page its header counts) is complete. The
  // segments before the end decode.
  bool DataEndedEarly() const;
  // The page's size in pixels and its resolutions in dots per inch (0 when
  // the file does not tell). A striped page of unknown height reports the
  // height its end-of-stripe segments give. Negative for an unknown page.
  int32_t GetPageInfo(uint32_t page, uint32_t* width, uint32_t* height, uint32_t* x_dpi,
                      uint32_t* y_dpi) const;
  // Decodes one page (the page's segments and the file's global segments);
  // 0 on success. A page that fails leaves the others decodable.
  int32_t DecodePage(uint32_t page);
  // The decoded page: the size GetPageInfo reports, rows of (width + 7) / 8
  // bytes padded to a multiple of 4, most significant bit first, 1 = black.
  // Null when the page is not decoded.
  const uint8_t* GetPageData(uint32_t page) const;
  void FreePageData(uint32_t page);
  // The last message of the decoding library (empty when none).
  const char* LastMessage() const;

  // ---- Encoding ------------------------------------------------------------
  enum : uint32_t {
    kEncodeSymbols = 0x20,            // symbol dictionary and text region
    kEncodeTypicalPrediction = 0x100, // generic regions skip rows equal to the one above
    kOutputSequential = 0x1000,       // each segment header before its data
    kOutputFileHeader = 0x2000,       // the file header, with the page count
    kOutputEndOfFile = 0x4000,        // an end-of-file segment after the last page
  };
  int32_t InitEncoder(uint32_t flags);
  // Copies the page (1 = black, most significant bit first; the bits past
  // the width in each row are ignored). Negative on failure.
  int32_t AddPage(const uint8_t* bits, uint32_t width, uint32_t height, uint32_t stride);
  // Writes every page added. Negative on failure (stream statuses pass
  // through).
  int32_t Encode(DSIO* out, uint32_t flags);

  enum : int32_t {
    kOk = 0,
    kNotJbig2 = static_cast<int32_t>(0x82050002u),
    kBadPage = static_cast<int32_t>(0x82050004u),
    kDecodeFailed = static_cast<int32_t>(0x82050005u),
    kUnsupported = static_cast<int32_t>(0x82050003u),
    kBadArgument = static_cast<int32_t>(0x82050001u),
    kOutOfMemory = static_cast<int32_t>(0x820503E8u),
    kTooLarge = static_cast<int32_t>(0x820503EAu),
  };

  struct Impl;

 private:
  Impl* impl_ = nullptr;
};
