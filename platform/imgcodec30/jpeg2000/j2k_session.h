// What the JPEG 2000 codec's three operations share: the library's streams
// over the codec object's virtual I/O, the header boxes of a JP2 file the
// library does not report, and the page layout derived from both.
#pragma once
#include <openjpeg.h>

#include <cstdint>

#include "host/jpeg2000.h"

namespace j2k {

// What the JP2 header boxes say beyond the codestream's own header.
struct BoxInfo {
  uint32_t colour_space = 0;  // enumerated colour space of the first colr box, 0 if none
  uint32_t mapped_channels = 0;  // channels a palette produces (cmap entries), 0 without one
  uint32_t defined_channels = 0;  // channels described by cdef, 0 without one
  uint32_t alpha_channels = 0;    // of those, opacity channels
};

// The page as the codec delivers it.
struct Layout {
  uint32_t colour = 0;      // colour channels: what GetPageInfo reports
  uint8_t depth = 0;        // bits per sample - 1 of the first channel (7 for a palette)
  uint32_t out_channels = 0;  // 1 gray or 3 BGR; 0 when the page cannot be delivered
  bool bilevel = false;     // one channel of one bit: packed rows
  bool ycc = false;         // three channels to convert from sYCC
};

// What the headers say: the form of the file, its JP2 boxes and the page.
struct Header {
  JPEG2000_Fmt format = JPEG2000_Unknown;
  BoxInfo boxes;
  Layout layout;
};

// One library decoder or encoder with its stream; everything it holds is
// released by the destructor, whatever stage the work reached.
struct Session {
  explicit Session(JPEG2000* codec_object) : owner(codec_object) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  JPEG2000* owner;
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;  // read header's image, or the one to encode

  // Creates the codec (JP2 or codestream) and routes its messages to the
  // owner.
  [[nodiscard]] bool CreateCodec(JPEG2000_Fmt format, bool encoder);
  // The library's worker threads for work units of work (bytes of the
  // file to decode, samples to encode; 0 for reading headers alone): the
  // process's setting, or fewer for a small image (jpeg2000_threads.h).
  // Called after the library's setup and before it reads the header or
  // starts encoding, as it asks. When the library cannot have the threads
  // it goes on with fewer or none: the result is the same.
  void UseThreads(uint64_t work);
  // A stream over the owner's input / output.
  [[nodiscard]] bool CreateInputStream();
  [[nodiscard]] bool CreateOutputStream();
};

// GetFormat, the box scan and the library's read header: on success the
// session holds the decoder, the stream at the first tile and the header
// image, and the checks of GetPageInfo have passed.
// work: Session::UseThreads' estimate of the decode to come, 0 when there is
// none.
[[nodiscard]] int32_t OpenForDecoding(JPEG2000* codec, Session* session, Header* header, uint64_t work);

}  // namespace j2k
