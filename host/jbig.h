// The JBIG (bi-level image entity) decoder of the host codec library.
//
// The object is embedded in a format's context: it is constructed and
// destroyed with it and holds no memory until Decode_in is first called.
// Its first 32-bit field tells whether a decode is under way; clearing it
// (or calling Restart) makes the next Decode_in start a new image.
#pragma once
#include <cstddef>
#include <cstdint>

class DJBIGDecoder {
 public:
  DJBIGDecoder();
  ~DJBIGDecoder();
  DJBIGDecoder(const DJBIGDecoder&) = delete;
  DJBIGDecoder& operator=(const DJBIGDecoder&) = delete;

  // Whether this build decodes JBIG (the library is optional). Without it
  // Decode_in always fails with kUnavailable.
  static bool IsAvailable();

  enum : int32_t {
    kDone = 0,       // the image is complete
    kCallAgain = 1,  // stopped early: call again with the bytes not consumed
    kMoreData = 2,   // every byte was consumed and more are needed
    // Failures (any other value).
    kOutOfMemory = 3,
    kInvalidData = 4,    // bad marker, header or coded data
    kUnsupported = 5,    // a feature of JBIG that the decoder does not have
    kTooLarge = 6,       // planes x rows x row bytes past the decoder's limit
    kUnavailable = 7,
  };

  // Consumes part of data; *consumed tells how much. Bytes after a complete
  // image are not consumed.
  int32_t Decode_in(const uint8_t* data, size_t length, size_t* consumed);
  // Releases the image (if any); the next Decode_in starts a new one.
  void Restart() {
    Release();
    active_ = 0;
  }

  // The decoded image (0 before the header is known). A file that shortens
  // its height with a NEWLEN marker reports the new height.
  uint32_t GetWidth() const;
  uint32_t GetHeight() const;
  uint32_t GetPlanes() const;
  // Plane p as rows of (width + 7) / 8 bytes, most significant bit first,
  // 1 for a set (black) pixel; null for a plane that does not exist or
  // before the image is complete. Planes are numbered from the least
  // significant bit of the pixel values: plane GetPlanes() - 1 is the most
  // significant.
  const uint8_t* GetImage(uint32_t plane) const;
  // The pointers of all planes (GetPlanes() of them), or null.
  const uint8_t* const* GetImage() const;

  // Largest decoded image, in bytes over all planes, that Decode_in accepts
  // (2^31 pixels in one plane); the library holds about twice that.
  static constexpr uint64_t kMaxImageBytes = uint64_t{1} << 28;

 private:
  void Release();

  uint32_t active_ = 0;  // first field: 0 = the next Decode_in starts afresh
  uint32_t done_ = 0;
  void* state_ = nullptr;          // the library's decoder state
  mutable const uint8_t** planes_ = nullptr;  // the table GetImage() hands out
  uint8_t header_[20] = {};       // the bi-level image header as it arrives
  uint32_t header_fill_ = 0;
};
