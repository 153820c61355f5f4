// The libjpeg side of JPEG_Core: error trap, source and destination
// managers over the codec's data callbacks, and the guarded steps.
#include "jpeg_library.h"

#include <cstring>

#include "host/jpeg_core.h"
#include "host/memory.h"

namespace jpegcodec {
namespace {

// The cast works because pub is the first member of ErrorTrap, so both share one address; SourceOf
// and DestinationOf rely on the same layout.
ErrorTrap* TrapOf(j_common_ptr cinfo) { return reinterpret_cast<ErrorTrap*>(cinfo->err); }

[[noreturn]] void Fail(j_common_ptr cinfo, int32_t status) {
  ErrorTrap* t = TrapOf(cinfo);
  // The first status wins: a later failure in the same step must not hide the cause that RunStep
  // will return.
  if (t->status == 0) t->status = status;
  std::longjmp(t->jump, 1);
}

void ErrorExit(j_common_ptr cinfo) {
  Fail(cinfo, cinfo->err->msg_code == JERR_OUT_OF_MEMORY ? kCodecOutOfMemory : kCodecUnsupported);
}

// Warnings (level -1) that mean image data were lost or garbled; the others
// (a JFIF version, an odd progression, bytes between markers) leave the
// image whole. Trace messages are read for the frame marker only.
void EmitMessage(j_common_ptr cinfo, int level) {
  // Returning from here lets the library carry on, so a damaged image still decodes and only the
  // damage count tells of it.
  ErrorTrap* t = TrapOf(cinfo);
  const int code = cinfo->err->msg_code;
  if (level < 0) {
    switch (code) {
      case JWRN_JPEG_EOF:
      case JWRN_HIT_MARKER:
      case JWRN_HUFF_BAD_CODE:
      case JWRN_ARITH_BAD_CODE:
      case JWRN_MUST_RESYNC:
      case JWRN_NOT_SEQUENTIAL:
        ++t->damage;
        break;
      default:
        break;
    }
  } else if (code == JTRC_SOF) {
    t->frame_marker = cinfo->err->msg_parm.i[0];
  }
}

// Replaces the library's default, which prints to stderr.
void OutputMessage(j_common_ptr) {}

void ProgressMonitor(j_common_ptr cinfo) {
  // The scan number counts from 1, so scan 500 still passes and scan 501 ends the step.
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
    Fail(cinfo, kCodecUnsupported);
}

// ---- Source -----------------------------------------------------------------

Source* SourceOf(j_decompress_ptr d) { return reinterpret_cast<Source*>(d->src); }

void Record(Source* s, const uint8_t* bytes, uint32_t n) {
  if (s->history_lost || n == 0) return;
  // Written as a subtraction so that it cannot overflow; history_size never exceeds history_room.
  // With 16384 bytes held in a room of 16384, another 16384 double the room to 32768.
  if (n > s->history_room - s->history_size) {
    size_t room = s->history_room != 0 ? s->history_room : kIoBufferSize;
    while (room - s->history_size < n && room <= kMaxRecorded) room *= 2;
    void* grown = room <= kMaxRecorded * 2 ? MKreallocI(s->history, room, 255) : nullptr;
    if (grown == nullptr) {
      // The old block stays in history for DropHistory to free, and later calls return at once, so
      // the record never has a gap in it.
      s->history_lost = true;
      return;
    }
    s->history = static_cast<uint8_t*>(grown);
    s->history_room = room;
  }
  std::memcpy(s->history + s->history_size, bytes, n);
  s->history_size += n;
}

uint32_t Pull(Source* s) {
  uint32_t n = 0;
  // An exception must not unwind through the library's C frames, so a throwing callback counts as
  // the end of the data.
  try {
    n = s->core->GetCompressedData(s->buffer, kIoBufferSize);
    if (n > kIoBufferSize) n = kIoBufferSize;
  } catch (...) {
    n = 0;
  }
  if (s->recording) Record(s, s->buffer, n);
  return n;
}

void InitSource(j_decompress_ptr d) {
  try {
    SourceOf(d)->core->d_src_init_src();
  } catch (...) {
  }
}

// At the end of the data an end-of-image marker stands in for the rest, so
// a file cut short ends the decode with the rows it has (the library fills
// the missing part) instead of waiting for bytes that never come.
boolean FillInput(j_decompress_ptr d) {
  Source* s = SourceOf(d);
  uint32_t n = s->ended ? 0 : Pull(s);
  if (n == 0) {
    if (!s->ended) {
      s->ended = true;
      // This passes through EmitMessage and adds one to the damage count; ended is already set, so
      // later refills do not count again.
      WARNMS(d, JWRN_JPEG_EOF);
    }
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = n;
  return TRUE;
}

void SkipInput(j_decompress_ptr d, long count) {
  Source* s = SourceOf(d);
  if (count <= 0) return;
  // Each refill replaces the whole buffer. To skip 20000 bytes with 5000 left, count drops to
  // 15000, a full refill brings 16384, and 1384 remain unread.
  while (static_cast<size_t>(count) > s->pub.bytes_in_buffer) {
    count -= static_cast<long>(s->pub.bytes_in_buffer);
    FillInput(d);
    if (s->ended) {
      // Skipping into the stand-in markers would lose them.
      return;
    }
  }
  s->pub.next_input_byte += count;
  s->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

// ---- Destination ------------------------------------------------------------

Destination* DestinationOf(j_compress_ptr c) { return reinterpret_cast<Destination*>(c->dest); }

int32_t Push(Destination* d, uint32_t count) {
  try {
    return d->core->PutCompressedData(d->buffer, count);
  } catch (...) {
    return kCodecInvalidArgument;
  }
}

void InitDestination(j_compress_ptr c) {
  Destination* d = DestinationOf(c);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIoBufferSize;
  try {
    d->core->d_dst_init_dst();
  } catch (...) {
  }
}

boolean EmptyOutput(j_compress_ptr c) {
  Destination* d = DestinationOf(c);
  // The library calls this with the buffer full, and the whole of it must go out whatever
  // free_in_buffer says.
  const int32_t st = Push(d, kIoBufferSize);
  if (st < 0) Fail(reinterpret_cast<j_common_ptr>(c), st);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kIoBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr c) {
  Destination* d = DestinationOf(c);
  // The last, partly filled buffer: with 16000 bytes still free, 384 are pushed.
  const auto used = static_cast<uint32_t>(kIoBufferSize - d->pub.free_in_buffer);
  if (used == 0) return;
  const int32_t st = Push(d, used);
  if (st < 0) Fail(reinterpret_cast<j_common_ptr>(c), st);
}

// ---- Steps ------------------------------------------------------------------

void InstallErrorTrap(JpegCodecState* s) {
  jpeg_std_error(&s->trap.pub);
  s->trap.pub.error_exit = ErrorExit;
  s->trap.pub.emit_message = EmitMessage;
  s->trap.pub.output_message = OutputMessage;
  s->trap.status = 0;
}

void CreateDecoder(JpegCodecState* s) {
  jpeg_decompress_struct* d = &s->decoder;
  // The trap must be in place before the create call, which can already fail; that call clears the
  // rest of the structure, so progress and src are set after it.
  d->err = &s->trap.pub;
  jpeg_create_decompress(d);
  // Set before the headers are read, so that DeleteState still destroys the decoder if reading
  // them jumps out.
  s->decoder_ready = true;
  d->mem->max_memory_to_use = kMaxCodecMemory;
  s->progress.progress_monitor = ProgressMonitor;
  d->progress = &s->progress;
  s->source.pub.init_source = InitSource;
  s->source.pub.fill_input_buffer = FillInput;
  s->source.pub.skip_input_data = SkipInput;
  s->source.pub.resync_to_restart = jpeg_resync_to_restart;
  s->source.pub.term_source = TermSource;
  d->src = &s->source.pub;
  // TRUE makes a stream that holds only tables an error. The first read finds bytes_in_buffer at
  // zero from the zeroed state and so calls FillInput.
  jpeg_read_header(d, TRUE);
}

void CreateEncoder(JpegCodecState* s) {
  jpeg_compress_struct* c = &s->encoder;
  c->err = &s->trap.pub;
  jpeg_create_compress(c);
  s->encoder_ready = true;
  s->destination.pub.init_destination = InitDestination;
  s->destination.pub.empty_output_buffer = EmptyOutput;
  s->destination.pub.term_destination = TermDestination;
  c->dest = &s->destination.pub;
  c->image_width = s->encode_width;
  c->image_height = s->encode_height;
  c->input_components = static_cast<int>(s->encode_components);
  // Must precede jpeg_set_defaults, which derives the file's colour space from it. Three-component
  // rows are taken as blue, green, red.
  c->in_color_space = s->encode_components == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(c);
  // Must follow jpeg_set_defaults, which installs tables of its own default quality. TRUE keeps
  // the table entries within 255, as baseline files need.
  jpeg_set_quality(c, static_cast<int>(s->encode_quality), TRUE);
  jpeg_start_compress(c, TRUE);
}

}  // namespace

JpegCodecState* NewState(JPEG_Core* core) {
  auto* s = static_cast<JpegCodecState*>(MKallocI(sizeof(JpegCodecState), 255));
  if (s == nullptr) return nullptr;
  s->source.core = core;
  s->destination.core = core;
  // The handlers point into this state, so it must stay at its address for as long as a library
  // object uses it.
  InstallErrorTrap(s);
  return s;
}

void DropHistory(Source* s) {
  MKfree(s->history);
  s->history = nullptr;
  s->history_size = s->history_room = 0;
  s->history_lost = false;
  s->recording = false;
}

int32_t PullRest(Source* s) {
  // Appends to what the header pass recorded. Pull overwrites the source buffer without telling
  // the library, so the decoder cannot read on afterwards.
  s->recording = true;
  // The size is tested before each pull, so the record can pass kMaxRecorded by at most one
  // buffer; that excess is what marks the data as too long.
  while (!s->ended && !s->history_lost && s->history_size <= kMaxRecorded) {
    if (Pull(s) == 0) s->ended = true;
  }
  s->recording = false;
  if (s->history_lost) return kCodecOutOfMemory;
  return s->history_size > kMaxRecorded ? kCodecUnsupported : 0;
}

void DeleteState(JpegCodecState* s) {
  if (s == nullptr) return;
  DropHistory(&s->source);
  // The library objects live inside the state, so they are destroyed before it is freed; the flags
  // skip those never created.
  if (s->decoder_ready) jpeg_destroy_decompress(&s->decoder);
  if (s->encoder_ready) jpeg_destroy_compress(&s->encoder);
  MKfree(s);
}

// The only function that sets the jump target. It holds nothing that needs
// a destructor, and nothing it reads after a jump was changed since setjmp.
int32_t RunStep(JpegCodecState* s, Step step, JSAMPROW row) {
  // Only the status is cleared for each step; the damage count adds up over the whole decode.
  s->trap.status = 0;
  if (setjmp(s->trap.jump) != 0) return s->trap.status != 0 ? s->trap.status : kCodecUnsupported;
  switch (step) {
    case Step::kCreateDecoder:
      CreateDecoder(s);
      break;
    case Step::kStartDecoder:
      jpeg_start_decompress(&s->decoder);
      break;
    case Step::kReadRow:
      // A return of 0 means no row was delivered, as happens once all rows have been read.
      if (jpeg_read_scanlines(&s->decoder, &row, 1) != 1) return kCodecUnsupported;
      break;
    case Step::kFinishDecoder:
      jpeg_finish_decompress(&s->decoder);
      break;
    case Step::kCreateEncoder:
      CreateEncoder(s);
      break;
    case Step::kWriteRows: {
      JSAMPROW rows[kEncodeBatch];
      // Widened first so the product cannot wrap in 32 bits. At width 100 with 3 components, rows
      // lie 300 bytes apart and rows[2] starts at byte 600.
      const size_t row_bytes = size_t{s->encode_width} * s->encode_components;
      // Keeps the loop within the rows array when encode_batch is larger.
      const uint32_t n = s->encode_batch < kEncodeBatch ? s->encode_batch : kEncodeBatch;
      for (uint32_t i = 0; i < n; ++i) rows[i] = row + i * row_bytes;
      // The library takes no more rows than the image has left, so a batch running past the last
      // row fails here.
      if (jpeg_write_scanlines(&s->encoder, rows, n) != n) return kCodecUnsupported;
      break;
    }
    case Step::kFinishEncoder:
      jpeg_finish_compress(&s->encoder);
      break;
  }
  return 0;
}

}  // namespace jpegcodec
