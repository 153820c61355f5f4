// libjpeg-turbo driven safely: every library call runs inside RunStep,
// whose setjmp turns the library's error exit into a status. The library
// never prints and never ends the process; its warnings are counted.
//
// The state is plain data (allocated zeroed from the host allocator), so a
// longjmp back into RunStep skips no destructor.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

class JPEG_Core;

namespace jpegcodec {

constexpr uint32_t kIoBufferSize = 16384;
// A progressive file may carry any number of scans, each a pass over the
// whole coefficient buffer; real files have about ten. More than this is a
// scan flood meant to make decoding take forever.
constexpr int kMaxScans = 500;
// Upper bound for the library's image-sized buffers (the coefficients of a
// progressive or multi-scan file). There is no backing store: beyond it the
// file is refused.
constexpr long kMaxCodecMemory = 1L << 31;

struct ErrorTrap {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int32_t status;      // failure to report; set before the jump
  uint32_t damage;     // warnings that mean lost or corrupt image data
  int frame_marker;    // the SOFn marker of the frame header (0xC0..0xCF)
};

struct Source {
  jpeg_source_mgr pub;
  JPEG_Core* core;
  bool ended;  // the data ran out: end-of-image markers stand in
  JOCTET buffer[kIoBufferSize];
  // While recording, every byte pulled is also kept here: the header pass
  // records, so that a file the library cannot decode (12-bit samples) can
  // be handed whole to our own coder.
  bool recording;
  bool history_lost;  // memory ran out while recording
  uint8_t* history;
  size_t history_size;
  size_t history_room;
};

struct Destination {
  jpeg_destination_mgr pub;
  JPEG_Core* core;
  JOCTET buffer[kIoBufferSize];
};

}  // namespace jpegcodec

struct JpegCodecState {
  jpegcodec::ErrorTrap trap;
  jpeg_progress_mgr progress;
  jpeg_decompress_struct decoder;
  jpeg_compress_struct encoder;
  jpegcodec::Source source;
  jpegcodec::Destination destination;
  bool decoder_ready;  // decoder created and its headers read
  bool encoder_ready;  // encoder created
  // Settings of the encoder, taken by kStartEncoder.
  uint32_t encode_width, encode_height, encode_components, encode_quality;
  // Rows kWriteRows takes, encode_width * encode_components bytes apart.
  uint32_t encode_batch;
};

namespace jpegcodec {

enum class Step {
  kCreateDecoder,   // create, install the managers, read the headers
  kStartDecoder,    // start the decompression with the chosen output
  kReadRow,         // one scanline into row
  kFinishDecoder,
  kCreateEncoder,   // create, install the managers, set up, start
  kWriteRows,       // encode_batch scanlines from row on
  kFinishEncoder,
};

// The most rows kWriteRows takes at once: libjpeg compresses 16 rows (one
// row of 4:2:0 blocks) at a time, so fewer calls cost nothing in output.
constexpr uint32_t kEncodeBatch = 16;

// A zeroed state from the host allocator, or null.
JpegCodecState* NewState(JPEG_Core* core);
// Destroys whatever library objects exist and frees the state.
void DeleteState(JpegCodecState* s);
// Forgets the recorded bytes.
void DropHistory(Source* s);
// Pulls the rest of the data into the recorded bytes: 0, kCodecOutOfMemory,
// or kCodecUnsupported for data beyond kMaxRecorded.
int32_t PullRest(Source* s);
constexpr size_t kMaxRecorded = size_t{1} << 30;

// Runs one step; 0, or the failure status the library or a callback raised.
// After a failure the library object involved must only be destroyed.
int32_t RunStep(JpegCodecState* s, Step step, JSAMPROW row);

}  // namespace jpegcodec
