/*
 * Drives a format's registered entry points the way a host does, so that reads and writes can be
 * timed and their memory measured. A read passes through a page record, create and open, page
 * info, a frame fitted to the answer and then one of two page readers. A write passes through
 * prepare write, create and write pages, which pulls its rows back through a callback. Both carry
 * one status along: a negative value skips the remaining steps but not the clean-up. The memory
 * measure stands apart and runs its work in a forked child.
 */
#include "bench/bench_module.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "params/format_params.h"

namespace bench {
namespace {

// The write callback's context. The frame is borrowed, and next is the row to hand out, so rows go
// out in order and a second write needs a fresh object.
struct RowSource {
  const DFrameBuffer* frame;
  int32_t next;
};

int32_t ProvideRow(uint8_t* row, void* context) {
  auto* s = static_cast<RowSource*>(context);
  if (s->next >= s->frame->GetHeight()) return -1;
  // Bits round up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2. The source offset uses
  // the frame's own line width instead, so padding between rows is not copied.
  const size_t bytes = (static_cast<size_t>(s->frame->GetWidth()) * s->frame->GetBitCount() + 7) / 8;
  std::memcpy(row, s->frame->GetBits() + static_cast<size_t>(s->next) * s->frame->GetLineByteWidth(), bytes);
  ++s->next;
  return 0;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 if absent.
long StatusKiB(const char* field) {
  long value = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(field);
    // atol skips the blanks after the field name and stops at the unit that follows the number.
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
    std::fclose(f);
  }
  return value;
}

}  // namespace

// The growth of the resident size, at its peak, over one run of decode in a
// child process: the heap's free memory is first handed back and the peak
// mark reset to the current size, so that neither what the parent freed nor
// an earlier decoder's peak counts. KiB; -1 when that could not be measured.
long PeakGrowthKiB(const std::function<void()>& decode) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);
    long growth = -1;
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      const bool reset = std::fputs("5", f) >= 0;
      // The write is buffered, so the kernel's refusal may show only at fclose. Without a
      // confirmed reset an older peak would pass for this run's.
      if (std::fclose(f) == 0 && reset) {
        const long before = StatusKiB("VmRSS:");
        decode();
        // A size of 50000 before and a peak of 62000 give a growth of 12000.
        growth = StatusKiB("VmHWM:") - before;
      }
    }
    const ssize_t written = write(pipe_ends[1], &growth, sizeof growth);
    // _exit skips the exit handlers and buffered output that the child inherited from the parent.
    _exit(written == sizeof growth ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early makes the read below end instead
  // of blocking.
  close(pipe_ends[1]);
  long growth = -1;
  if (child < 0 || read(pipe_ends[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(pipe_ends[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return growth;
}

void InitPageRecord(FormatPageInfo* info, FormatValueList* values) {
  ValueList_Init(values, -4);
  *info = FormatPageInfo{};
  // The assignment above resets the whole record, so the list pointer and the non-zero fields have
  // to follow it.
  info->values = values;
  info->header.biSize = sizeof(BitmapInfoHeader);
  info->header.biPlanes = 1;
  info->key_colour = info->transparent = kNoColour;
}

int32_t CreateAndOpen(const FormatRegistration& f, DSIO* stream, void** handle, uint32_t* pages) {
  *handle = nullptr;
  *pages = 0;
  int32_t st = f.create(0, handle);
  if (st >= 0) {
    // One stream serves many runs, so each open has to start again from its first byte.
    stream->Seek(kSeekBegin, 0);
    st = f.open(*handle, stream, pages);
  }
  return st;
}

int32_t FitFrame(const FormatPageInfo& info, DFrameBuffer* frame) {
  if (frame->GetWidth() == info.header.biWidth && frame->GetHeight() == info.header.biHeight &&
      frame->GetBitCount() == info.header.biBitCount)
    return 0;
  return frame->Create(info.header.biWidth, info.header.biHeight, info.header.biBitCount);
}

int32_t DecodeOnce(const FormatRegistration& f, DSIO* stream, DFrameBuffer* frame) {
  FormatValueList values;
  FormatRequestList requests;
  RequestList_Init(&requests, -4);
  FormatPageInfo info;
  InitPageRecord(&info, &values);
  void* handle = nullptr;
  uint32_t pages = 0;
  int32_t st = CreateAndOpen(f, stream, &handle, &pages);
  if (st >= 0) st = f.page_info(handle, 0, stream, &info);
  if (st >= 0) st = FitFrame(info, frame);
  // The frame is attached only now, because its size comes from the page info.
  info.frame = frame;
  if (st >= 0) {
    if (f.read_page != nullptr) {
      st = f.read_page(handle, 0, stream, &info, &requests, nullptr);
    } else {
      FormatPageInfo* all[1] = {&info};
      st = f.read_all_pages(handle, 1, stream, all, nullptr, nullptr);
    }
  }
  // The handle decides, not the status: one that create handed out needs freeing even when a later
  // step failed.
  if (handle != nullptr) f.free(handle);
  ValueList_Clear(&values);
  RequestList_Clear(&requests);
  return st;
}

double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> EncodeFrame(const FormatRegistration& f, const DFrameBuffer& frame,
                                 const std::vector<std::pair<uint32_t, uint32_t>>& settings) {
  FormatValueList values;
  FormatRequestList requests;
  ValueList_Init(&values, -4);
  RequestList_Init(&requests, -4);
  for (const auto& s : settings) (void)ValueList_SetInteger(&values, s.first, s.second);
  FormatPageInfo info{};
  info.values = &values;
  info.header.biSize = sizeof(BitmapInfoHeader);
  info.header.biWidth = frame.GetWidth();
  info.header.biHeight = frame.GetHeight();
  info.header.biPlanes = 1;
  info.header.biBitCount = static_cast<uint16_t>(frame.GetBitCount());
  info.key_colour = info.transparent = kNoColour;
  info.frame = const_cast<DFrameBuffer*>(&frame);
  FormatPageInfo* infos[1] = {&info};
  FormatRequestList* request_lists[1] = {&requests};
  uint64_t per_page[1] = {0};
  int32_t statuses[1] = {0};
  int32_t st = f.prepare_write(1, per_page, infos, request_lists, statuses);
  void* handle = nullptr;
  if (st >= 0) st = f.create(0, &handle);
  DSizedMemoryBlock out;
  RowSource source{&frame, 0};
  RowProviderFn providers[1] = {ProvideRow};
  void* contexts[1] = {&source};
  if (st >= 0) st = f.write_pages(handle, &out, infos, providers, contexts, 1, nullptr);
  if (handle != nullptr) f.free(handle);
  ValueList_Clear(&values);
  RequestList_Clear(&requests);
  if (st < 0 || out.GetDataSize() <= 0 || out.Data() == nullptr) return {};
  return std::vector<uint8_t>(out.Data(), out.Data() + out.GetDataSize());
}

}  // namespace bench
