// Inside the JBIG2 codec: the growable arrays it keeps its data in, the
// segment table of a file, and the decoder's and encoder's state.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "host/jbig2.h"
#include "host/memory.h"

namespace jbig2 {

// A growable array of plain values on the host allocator.
template <typename T>
class PodArray {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");

 public:
  PodArray() = default;
  ~PodArray() { MKfree(data_); }
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;
  PodArray(PodArray&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  PodArray& operator=(PodArray&& o) noexcept {
    if (this != &o) {
      MKfree(data_);
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.data_ = nullptr;
      o.size_ = o.capacity_ = 0;
    }
    return *this;
  }

  [[nodiscard]] bool Reserve(size_t n) {
    if (n <= capacity_) return true;
    size_t c = capacity_ < 16 ? 16 : capacity_;
    while (c < n) {
      if (c > SIZE_MAX / 2 / sizeof(T)) return false;
      c *= 2;
    }
    void* p = MKreallocI(data_, c * sizeof(T), 255);
    if (p == nullptr) return false;
    data_ = static_cast<T*>(p);
    capacity_ = c;
    return true;
  }
  // New elements are zero.
  [[nodiscard]] bool Resize(size_t n) {
    if (!Reserve(n)) return false;
    if (n > size_) std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
    size_ = n;
    return true;
  }
  [[nodiscard]] bool Push(const T& v) {
    if (!Reserve(size_ + 1)) return false;
    data_[size_++] = v;
    return true;
  }
  [[nodiscard]] bool Append(const T* v, size_t n) {
    if (n == 0) return true;
    if (!Reserve(size_ + n)) return false;
    std::memcpy(static_cast<void*>(data_ + size_), v, n * sizeof(T));
    size_ += n;
    return true;
  }
  void Clear() { size_ = 0; }
  void Truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  void Release() {
    MKfree(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// The file header: 8 identification bytes, then the organisation flags.
constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kFileSequential = 0x01;    // else random access
constexpr uint8_t kFilePagesUnknown = 0x02;  // else a 4-byte page count follows

// Segment types this codec reads or writes.
enum SegmentType : uint32_t {
  kSymbolDictionary = 0,
  kPatternDictionary = 16,
  kImmediateTextRegion = 6,
  kImmediateLosslessTextRegion = 7,
  kImmediateGenericRegion = 38,
  kImmediateLosslessGenericRegion = 39,
  kPageInformation = 48,
  kEndOfPage = 49,
  kEndOfStripe = 50,
  kEndOfFile = 51,
  kTables = 53,
};

constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;
constexpr uint32_t kUnknownHeight = 0xFFFFFFFFu;

// One segment of a file: where its header and data lie in the file bytes.
struct Segment {
  uint32_t number;
  uint32_t type;
  uint32_t page;  // page association (0: global to the file)
  uint64_t header_offset;
  uint32_t header_length;
  uint64_t data_offset;
  uint32_t data_length;
};

// A page of the file, from its page information segment.
struct PageEntry {
  uint32_t number;  // page association of its segments
  uint32_t width;
  uint32_t height;  // final height (end-of-stripe segments for unknown heights)
  uint32_t x_dpi;
  uint32_t y_dpi;
  uint8_t* bitmap;  // decoded page, 4-byte row stride; null until decoded
  bool open_height;  // the page information said "unknown height"
};

// A page given to the encoder, copied.
struct EncoderPage {
  uint32_t width;
  uint32_t height;
  uint32_t stride;  // (width + 7) / 8
  uint8_t* bits;
};

// Reads the file header and every segment header of file. Returns 0 and
// fills segments, or a negative status for data that are no JBIG2 file.
// A damaged segment ends the table: the segments before it are kept.
// *cut tells that the data ended early, inside a segment's header or data
// or between whole segments before the last page is complete: the segments
// before it are kept.
int32_t ParseSegments(const uint8_t* file, size_t size, PodArray<Segment>* segments, bool* cut);

// Decodes the page with jbig2dec (or fails where it is not built in) into
// page->bitmap, from the global segments and the page's own.
int32_t DecodeWithLibrary(DJbig2Codec::Impl* impl, PageEntry* page);
// Frees what the library keeps between pages (the decoded global segments);
// called whenever the file changes and when the codec goes.
void ReleaseLibraryState(DJbig2Codec::Impl* impl);

}  // namespace jbig2

struct DJbig2Codec::Impl {
  // Decoding.
  jbig2::PodArray<uint8_t> file;
  jbig2::PodArray<jbig2::Segment> segments;
  jbig2::PodArray<jbig2::PageEntry> pages;
  bool decoding = false;
  bool cut = false;  // the file ended early (inside a segment or before a page ends)
  // The global segments decoded once for every page (the library's
  // context, opaque here), and whether that was tried for this file.
  void* library_globals = nullptr;
  bool globals_tried = false;
  char message[160] = {};
  // Encoding.
  jbig2::PodArray<jbig2::EncoderPage> input;
  uint32_t encoder_flags = 0;
  bool encoding = false;
};
