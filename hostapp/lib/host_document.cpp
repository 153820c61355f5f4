// Pages and documents: the reading order of the entry points, and the guards
// a host keeps against what a file claims.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "formatbase_host.h"
#include "host/corelib_status.h"
#include "host/memory_account.h"
#include "host/strings.h"

namespace fbhost {
namespace {

// Value lists grow by a quarter of what they hold (at least 4 entries at a
// time); request lists stay small.
constexpr int32_t kValueGrowth = -4;
constexpr int32_t kRequestGrowth = 4;

// Error is optional for callers, so null is accepted here. Only status and message are set:
// format, probe and needed keep what they held, which lets Open record the format early and still
// report a later failure through this function.
void Fail(Error* error, int32_t s, std::string message) {
  if (error != nullptr) {
    error->status = s;
    error->message = std::move(message);
  }
}

}  // namespace

// ---- Page ------------------------------------------------------------------------

Page::Page() {
  // Both lists must be initialised before Reset runs, because Reset begins by clearing them.
  ValueList_Init(&values, kValueGrowth);
  RequestList_Init(&requests, kRequestGrowth);
  Reset();
}

Page::~Page() {
  DropFrame();
  ValueList_Clear(&values);
  RequestList_Clear(&requests);
}

// Brings a used page back to the state of a new one, so the same Page can be filled again.
// Assigning a blank info wipes its pointer to the value list, so that pointer has to be set again
// afterwards.
void Page::Reset() {
  DropFrame();
  ValueList_Clear(&values);
  ValueList_Init(&values, kValueGrowth);
  RequestList_Clear(&requests);
  RequestList_Init(&requests, kRequestGrowth);
  info = FormatPageInfo{};
  info.values = &values;
  info.header.biSize = sizeof(BitmapInfoHeader);
  info.header.biPlanes = 1;
  info.key_colour = kNoColour;
  info.transparent = kNoColour;
}

// Works out the size of a bitmap whose rows are padded to whole 4-byte units. For 10 pixels of 24
// bits, (240 + 31) / 32 gives 8 units, so a row takes 32 bytes and 5 rows take 160. On false,
// *bytes is left untouched.
bool FrameByteCount(int64_t width, int64_t height, int64_t bits, uint64_t* bytes) {
  // An empty page (0 pixels wide or high) has a frame of no bytes.
  if (width < 0 || height < 0) return false;
  if (bits != 1 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  // width and height come from 32-bit fields: width * 32 + 31 fits easily.
  const uint64_t stride = ((static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32) * 4;
  const uint64_t h = static_cast<uint64_t>(height);
  // Dividing the maximum by h tests the product without computing it, since an unsigned product
  // would wrap silently to a small size. The h != 0 test keeps an empty page from dividing by
  // zero.
  if (h != 0 && stride > std::numeric_limits<uint64_t>::max() / h) return false;
  *bytes = stride * h;
  return true;
}

// Gives the page a frame that fits the header already in info, so ReadInfo has to come first. The
// old frame and its charge go before the new size is tested, so they don't count against the
// limit. After a failure the page holds neither a frame nor a charge.
int32_t Page::AllocateFrame(Error* error) {
  DropFrame();
  const int64_t w = info.header.biWidth, h = info.header.biHeight, b = info.header.biBitCount;
  uint64_t bytes = 0;
  if (!FrameByteCount(w, h, b, &bytes)) {
    Fail(error, status::kInvalidContent,
         "the page describes an unusable frame: " + std::to_string(w) + " x " + std::to_string(h) +
             " pixels of " + std::to_string(b) + " bits");
    return status::kInvalidContent;
  }
  const std::string size = std::to_string(w) + " x " + std::to_string(h) + " pixels of " + std::to_string(b) +
                           " bits need " + ByteText(bytes);
  MemoryCharge charge;
  // The charge is taken before Create, so a frame beyond the limit is refused without an attempt
  // to allocate it.
  if (!charge.Add(bytes)) {
    Fail(error, status::kOutOfMemory,
         size + ", more than the memory limit of " + ByteText(MemoryLimit()) + " allows (" +
             ByteText(MemoryInUse()) + " in use)");
    if (error != nullptr) error->needed = bytes;
    return status::kOutOfMemory;
  }
  std::unique_ptr<DFrameBuffer> f(new DFrameBuffer());
  const int32_t s = f->Create(static_cast<int32_t>(w), static_cast<int32_t>(h), static_cast<int32_t>(b));
  if (IsError(s)) {
    Fail(error, s, size + ", and the system could not give them");
    return s;
  }
  // The page owns the frame through this member; info.frame is a plain pointer to the same object
  // for the format's functions. The charge moves into the page last and is held until DropFrame
  // releases it.
  frame = std::move(f);
  info.frame = frame.get();
  charge_ = std::move(charge);
  return 0;
}

void Page::DropFrame() {
  charge_.Release();
  info.frame = nullptr;
  frame.reset();
}

// Exchanging info also exchanges its pointers, so each record would point at the value list inside
// the other page. The list contents have moved but the list objects have not, hence the pointers
// are aimed at each page's own members again.
void Page::Swap(Page& other) {
  std::swap(info, other.info);
  std::swap(values, other.values);
  std::swap(requests, other.requests);
  std::swap(frame, other.frame);
  std::swap(charge_, other.charge_);
  info.values = &values;
  other.info.values = &other.values;
  info.frame = frame.get();
  other.info.frame = other.frame.get();
}

bool Page::Integer(uint32_t id, uint32_t* out) const {
  return ValueList_GetInteger(&values, id, out);
}

// Copies the entries from first up to, but not including, end_used. An entry of a type not handled
// here still appears with its id and type, and a null text leaves the text as a new Value has it.
std::vector<Value> ListValues(const FormatValueList& values) {
  std::vector<Value> out;
  if (values.first == nullptr) return out;
  for (const FormatValue* v = values.first; v < values.end_used; ++v) {
    Value value;
    value.id = v->id;
    value.type = v->type;
    switch (v->type) {
      case kValueInteger: value.integer = v->value.integer; break;
      case kValueReal: value.real = v->value.real; break;
      case kValueText:
        if (v->value.text != nullptr) value.text = ToUtf8(v->value.text->c_str(), v->value.text->GetLength());
        break;
      default: break;
    }
    out.push_back(std::move(value));
  }
  return out;
}

// ---- Document --------------------------------------------------------------------

namespace {

// When no format recognises a stream, whether that is because it cannot be
// read: a probe that answered with a stream error, or the stream's first
// 64 KiB (what probes look at) failing to read other than by ending. An
// unreadable file must not pass for a file of an unknown format.
int32_t HeadReadStatus(DSIO& stream, const ProbeResult& r) {
  // The first real read error among the probe answers decides, without touching the stream again.
  // A short transfer is passed over, since a small file may simply end before a probe has all it
  // asked for.
  for (const int32_t answer : r.answers)
    if (IsError(answer) && answer != corelib::kShortTransfer) return answer;
  if (stream.Seek(kSeekBegin, 0) < 0) return 0;
  std::vector<uint8_t> head(64 * 1024);
  const IoResult got = stream.Read(head.data(), static_cast<uint32_t>(head.size()));
  stream.Seek(kSeekBegin, 0);
  const int32_t st = IoStatus(got);
  // Zero means that no read error explains the failure, and Open then reports an unknown format. A
  // file of 100 bytes ends inside the 64 KiB request, and that short transfer is no error here.
  return IsError(st) && st != corelib::kShortTransfer ? st : 0;
}

}  // namespace

// Chooses the format, creates its handle, rewinds and lets the format open the stream. The stream
// stays in the parameter until everything has succeeded. On an early return the local document is
// destroyed before the parameter, so the handle is freed while the stream still exists.
std::unique_ptr<Document> Document::Open(const Module& module, std::unique_ptr<DSIO> stream,
                                         const std::string& name, const DocumentOptions& options,
                                         Error* error) {
  if (!stream) {
    Fail(error, status::kBadArgument, "no stream");
    return nullptr;
  }
  std::unique_ptr<Document> d(new Document());
  if (options.format != nullptr) {
    d->format_ = options.format;
    // With a format given by the caller, the probe's answer is recorded but does not stop the
    // opening.
    d->probe_ = options.format->Probe(*stream);
  } else {
    const ProbeResult r = module.Probe(*stream, name);
    if (r.format == nullptr) {
      const int32_t unreadable = HeadReadStatus(*stream, r);
      if (IsError(unreadable)) {
        Fail(error, unreadable, "the file cannot be read");
        return nullptr;
      }
      Fail(error, status::kNotThisFormat, "no format recognises this file");
      return nullptr;
    }
    d->format_ = r.format;
    d->probe_ = r.answer;
  }
  const Format& f = *d->format_;
  // Filled in before the remaining checks, so that a caller sees which format was chosen even when
  // opening fails further on.
  if (error != nullptr) {
    error->format = &f;
    error->probe = d->probe_;
  }
  if (!f.CanRead()) {
    Fail(error, status::kInvalidContent, "the " + f.id_text() + " format cannot be read");
    return nullptr;
  }
  int32_t s = f.Create(0, &d->handle_);
  if (IsError(s)) {
    Fail(error, s, "the " + f.id_text() + " reader could not start");
    return nullptr;
  }
  // Probing may have left the position anywhere, and the format's open is to start at the first
  // byte.
  const int64_t pos = stream->Seek(kSeekBegin, 0);
  if (pos < 0) {
    Fail(error, SeekStatus(pos), "the stream cannot seek to its start");
    return nullptr;
  }
  uint32_t pages = 0;
  s = f.functions().open(d->handle_.get(), stream.get(), &pages);
  if (IsError(s)) {
    Fail(error, s, "the file cannot be opened as " + f.id_text());
    return nullptr;
  }
  if (pages == 0) {
    Fail(error, status::kDamaged, "no image in the file");
    return nullptr;
  }
  // A status that is not an error can still be a warning, so it is kept with the document. Moving
  // the stream pointer afterwards does not move the stream object, so the address given to open
  // stays valid.
  d->open_status_ = s;
  d->page_count_ = pages;
  d->stream_ = std::move(stream);
  return d;
}

std::unique_ptr<Document> Document::OpenFile(const Module& module, const std::string& path,
                                             const DocumentOptions& options, Error* error) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by what it points to: a link to a folder is
  // refused as a folder.
  if (stat(path.c_str(), &st) != 0) {
    Fail(error, corelib::kIoError, std::string("cannot open the file: ") + std::strerror(errno));
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    Fail(error, corelib::kIoError, "is a folder, not a file");
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    // A pipe or a device gives its bytes once, in order.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Fail(error, corelib::kIoError, std::string("cannot open the file: ") + std::strerror(errno));
      return nullptr;
    }
    // OpenDescriptor has read the input to its end by the time it returns, so the descriptor can
    // be closed whether or not a document came back.
    auto d = OpenDescriptor(module, fd, path, options, error);
    close(fd);
    return d;
  }
  std::unique_ptr<DFileStream> file(new DFileStream());
  const int32_t s = file->Open(path.c_str(), DFileStream::kRead);
  if (IsError(s)) {
    Fail(error, s, std::string("cannot open the file: ") + std::strerror(errno));
    return nullptr;
  }
  return Open(module, std::move(file), path, options, error);
}

// Reads the descriptor to its end into memory, in pieces of up to 1 MiB, because a pipe cannot
// seek as Open requires. The descriptor remains the caller's to close. Charging goes piece by
// piece, ahead of the write: 3 MiB of input is charged as 6 MiB.
std::unique_ptr<Document> Document::OpenDescriptor(const Module& module, int fd, const std::string& name,
                                                   const DocumentOptions& options, Error* error) {
  std::unique_ptr<DSizedMemoryBlock> memory(new DSizedMemoryBlock());
  MemoryCharge charge;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // A signal can interrupt read before it delivers anything; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(error, corelib::kIoError, std::string("cannot read: ") + std::strerror(errno));
      return nullptr;
    }
    if (n == 0) break;
    // The stream may keep up to twice its data while it grows.
    if (!charge.Add(2 * static_cast<uint64_t>(n))) {
      Fail(error, status::kOutOfMemory,
           "the input is larger than the memory limit of " + ByteText(MemoryLimit()) + " allows");
      // This counts the input up to and including the refused piece. Reading stops here, so the
      // whole input may need more.
      if (error != nullptr) error->needed = charge.bytes() + 2 * static_cast<uint64_t>(n);
      return nullptr;
    }
    const IoResult w = memory->Write(buffer.data(), static_cast<uint32_t>(n));
    if (IsError(IoStatus(w))) {
      Fail(error, IoStatus(w), "no memory to hold the input");
      return nullptr;
    }
  }
  memory->Seek(kSeekBegin, 0);
  memory->SetAccessFlags(kAccessRead);
  auto d = Open(module, std::move(memory), name, options, error);
  // The document keeps the charge for as long as it keeps the memory block. Open returns null on
  // failure, hence the test.
  if (d) d->input_charge_ = std::move(charge);
  return d;
}

Document::~Document() {
  // Members are destroyed after this body has run, so freeing here gives the right order however
  // they are declared.
  handle_.Free();  // before the stream goes
}

// Clears the page before the range check, so an invalid number leaves a blank page and not the
// previous contents. Pages count from 0: with 3 pages, 2 is accepted and 3 is out of range. The
// returned status may be a warning.
int32_t Document::ReadInfo(uint32_t page, Page* out, Error* error) {
  out->Reset();
  if (page >= page_count_) {
    Fail(error, status::kOutOfRange,
         "page " + std::to_string(page) + " does not exist (" + std::to_string(page_count_) +
             " pages)");
    return status::kOutOfRange;
  }
  const int32_t s = format_->functions().page_info(handle_.get(), page, stream_.get(), &out->info);
  // The record's value list is the page's own, whatever the module wrote.
  out->info.values = &out->values;
  if (IsError(s)) Fail(error, s, "page " + std::to_string(page) + ": no page information");
  return s;
}

int32_t Document::ReadPage(uint32_t page, Page* out, DCallback* progress, Error* error) {
  const FormatFunctions& fn = format_->functions();
  if (fn.read_page == nullptr) {
    // A format that composes its pages from earlier ones decodes them all.
    std::vector<std::unique_ptr<Page>> all;
    // ReadInfo clears the page and reports the bad number. Leaving here also keeps all[page] below
    // within range.
    if (page >= page_count_) return ReadInfo(page, out, error);
    const int32_t s = ReadEveryPage(&all, progress, error);
    if (IsError(s)) return s;
    out->Reset();
    // The swap takes over the decoded frame without copying pixels; the other pages are freed when
    // the local vector goes.
    out->Swap(*all[page]);
    return s;
  }
  int32_t s = ReadInfo(page, out, error);
  if (IsError(s)) return s;
  // The frame's size comes from the header that ReadInfo has just filled, and the decoder needs
  // the frame in place, so these three steps cannot change order.
  int32_t a = out->AllocateFrame(error);
  if (IsError(a)) return a;
  const int32_t r = fn.read_page(handle_.get(), page, stream_.get(), &out->info, &out->requests, progress);
  out->info.values = &out->values;
  if (IsError(r)) {
    Fail(error, r, "page " + std::to_string(page) + " could not be decoded");
    return r;
  }
  // A warning from decoding takes precedence; otherwise the status of the page information,
  // possibly a warning itself, is passed on.
  return IsWarning(r) ? r : s;
}

// Works in three passes: information for the pages, then their frames, then one decoding call for
// the lot. After an error, out still holds the pages made so far, so callers must go by the status
// and not by the size of out.
int32_t Document::ReadEveryPage(std::vector<std::unique_ptr<Page>>* out, DCallback* progress,
                                Error* error) {
  out->clear();
  int32_t result = 0;
  for (uint32_t i = 0; i < page_count_; ++i) {
    // Pages are held by pointer so that they stay put while the vector grows: info.values points
    // into its own Page, and records later points at the info members.
    out->push_back(std::unique_ptr<Page>(new Page()));
    const int32_t s = ReadInfo(i, out->back().get(), error);
    if (IsError(s)) return s;
    if (IsWarning(s)) result = s;
  }
  // Every frame is charged before any decoding, so that a file claiming
  // thousands of screen-sized frames fails here, clearly.
  for (uint32_t i = 0; i < page_count_; ++i) {
    const int32_t s = (*out)[i]->AllocateFrame(error);
    if (IsError(s)) {
      // AllocateFrame does not know the page number, so it is put in front of the message it has
      // just written.
      if (error) error->message = "page " + std::to_string(i) + ": " + error->message;
      return s;
    }
  }
  std::vector<FormatPageInfo*> records;
  for (auto& p : *out) records.push_back(&p->info);
  // The second argument is the number of records handed over (GIF decodes
  // that many pages; formats that decode every page ignore it).
  const int32_t s = format_->functions().read_all_pages(
      handle_.get(), static_cast<uint32_t>(records.size()), stream_.get(), records.data(), nullptr,
      progress);
  for (auto& p : *out) p->info.values = &p->values;
  if (IsError(s)) {
    Fail(error, s, "the pages could not be decoded");
    return s;
  }
  return IsWarning(s) ? s : result;
}

// Formats without a read_page are decoded in one call; others go page by page. If the third of
// five pages fails, out holds three entries, the last one incomplete.
int32_t Document::ReadAllPages(std::vector<std::unique_ptr<Page>>* out, DCallback* progress,
                               Error* error) {
  if (format_->functions().read_page == nullptr) return ReadEveryPage(out, progress, error);
  out->clear();
  int32_t result = 0;
  for (uint32_t i = 0; i < page_count_; ++i) {
    out->push_back(std::unique_ptr<Page>(new Page()));
    const int32_t s = ReadPage(i, out->back().get(), progress, error);
    if (IsError(s)) return s;
    // One status stands for the whole run, so a later warning replaces an earlier one.
    if (IsWarning(s)) result = s;
  }
  return result;
}

}  // namespace fbhost
