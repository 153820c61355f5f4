// A buffered file stream.
//
// One buffer window of the file serves reads and writes: small reads are
// copies out of the window, small writes collect in it and go to the file
// when the window moves, on SetNewSize and on Close. The logical data size is
// kept here (the file's size plus whatever the window adds), so a write past
// the end extends the file and the gap reads as zeros, as a sparse write does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/dsio.h"

using corelib::kAccessDenied;
using corelib::kInvalidArgument;
using corelib::kIoError;
using corelib::kOutOfMemory;
using corelib::kOutOfRange;
using corelib::kShortTransfer;

namespace {
constexpr int64_t kWindow = 64 * 1024;

bool PreadAll(int fd, uint8_t* p, int64_t n, int64_t at) {
  while (n > 0) {
    ssize_t got = pread(fd, p, static_cast<size_t>(n), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= got;
    at += got;
  }
  return true;
}

bool PwriteAll(int fd, const uint8_t* p, int64_t n, int64_t at) {
  while (n > 0) {
    ssize_t put = pwrite(fd, p, static_cast<size_t>(n), at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= put;
    at += put;
  }
  return true;
}
}  // namespace

struct DFileStream::Impl {
  int fd = -1;
  uint32_t access = 0;
  int64_t pos = 0;
  int64_t size = 0;  // logical data size
  // The window: [start, start + valid) mirrors the data; [dirty_lo, dirty_hi)
  // (relative to start) is not in the file yet.
  uint8_t* window = nullptr;
  int64_t start = 0;
  int64_t valid = 0;
  int64_t dirty_lo = 0;
  int64_t dirty_hi = 0;

  bool Flush() {
    if (dirty_hi > dirty_lo) {
      if (!PwriteAll(fd, window + dirty_lo, dirty_hi - dirty_lo, start + dirty_lo)) return false;
    }
    dirty_lo = dirty_hi = 0;
    return true;
  }
  // Moves the window to begin at `at` (flushing first); reads what the file has.
  int32_t Fill(int64_t at) {
    if (!Flush()) return kIoError;
    start = at;
    valid = 0;
    int64_t n = std::min(kWindow, size - at);
    if (n > 0) {
      if (!PreadAll(fd, window, n, at)) return kIoError;
      valid = n;
    }
    return 0;
  }
};

DFileStream::DFileStream() : impl_(new (std::nothrow) Impl) {
  if (impl_) impl_->window = static_cast<uint8_t*>(std::malloc(kWindow));
}

DFileStream::~DFileStream() {
  if (!impl_) return;
  Close();
  std::free(impl_->window);
  delete impl_;
}

int32_t DFileStream::Open(const char* path, Mode mode) {
  if (!impl_ || !impl_->window) return kOutOfMemory;
  if (!path) return kInvalidArgument;
  Close();
  int flags;
  switch (mode) {
    case kRead: flags = O_RDONLY; break;
    // A stream being written may be read back (writers patch and reread).
    case kWrite: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case kReadWrite: flags = O_RDWR; break;
    default: return kInvalidArgument;
  }
  int fd = ::open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EACCES || errno == EPERM ? kAccessDenied : kIoError;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kIoError;
  }
  Impl& s = *impl_;
  s.fd = fd;
  s.access = mode == kRead ? kAccessRead : (kAccessRead | kAccessWrite);
  s.pos = 0;
  s.size = st.st_size;
  s.start = s.valid = s.dirty_lo = s.dirty_hi = 0;
  return 0;
}

int32_t DFileStream::Close() {
  if (!impl_ || impl_->fd < 0) return 0;
  bool flushed = impl_->Flush();
  bool closed = ::close(impl_->fd) == 0;
  impl_->fd = -1;
  impl_->access = 0;
  impl_->size = impl_->pos = 0;
  impl_->valid = 0;
  return flushed && closed ? 0 : kIoError;
}

int64_t DFileStream::GetCurPos() { return impl_ ? impl_->pos : 0; }
int64_t DFileStream::GetTotalSize() { return GetDataSize(); }
int64_t DFileStream::GetDataSize() { return impl_ ? impl_->size : 0; }
uint32_t DFileStream::GetAccessFlags() { return impl_ ? impl_->access : 0; }
uint32_t DFileStream::GetType() { return kStreamTypeFile; }

int64_t DFileStream::Seek(int origin, int64_t offset) {
  if (!impl_ || impl_->fd < 0) return MakeSeekError(kIoError);
  Impl& s = *impl_;
  int64_t base;
  switch (origin) {
    case kSeekBegin: base = 0; break;
    case kSeekCurrent: base = s.pos; break;
    case kSeekEnd: base = s.size; break;
    default: return MakeSeekError(kInvalidArgument);
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return MakeSeekError(kOutOfRange);
  int64_t to = base + offset;
  if (to > s.size && !(s.access & kAccessWrite)) return MakeSeekError(kOutOfRange);
  s.pos = to;
  return to;
}

IoResult DFileStream::Read(void* buffer, uint32_t count) {
  if (!impl_ || impl_->fd < 0) return MakeIoResult(kIoError, 0);
  Impl& s = *impl_;
  if (count == 0) return MakeIoResult(0, 0);
  int64_t available = s.size - s.pos;
  if (static_cast<int64_t>(count) > available) {
    return MakeIoResult(kShortTransfer, available > 0 ? static_cast<uint32_t>(std::min<int64_t>(available, 0xFFFFFFFF)) : 0);
  }
  if (!buffer) {
    s.pos += count;
    return MakeIoResult(0, count);
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t left = count;
  while (left > 0) {
    if (s.pos >= s.start && s.pos < s.start + s.valid) {
      int64_t n = std::min(left, s.start + s.valid - s.pos);
      std::memcpy(out, s.window + (s.pos - s.start), static_cast<size_t>(n));
      out += n;
      s.pos += n;
      left -= n;
      continue;
    }
    if (left >= kWindow) {
      // A large read goes straight to the caller; pending bytes first.
      if (!s.Flush()) return MakeIoResult(kIoError, 0);
      if (!PreadAll(s.fd, out, left, s.pos)) return MakeIoResult(kIoError, 0);
      s.pos += left;
      break;
    }
    int32_t st = s.Fill(s.pos);
    if (st < 0) return MakeIoResult(st, 0);
    if (s.valid == 0) return MakeIoResult(kIoError, 0);  // the file shrank under us
  }
  return MakeIoResult(0, count);
}

IoResult DFileStream::Write(const void* buffer, uint32_t count) {
  if (!impl_ || impl_->fd < 0) return MakeIoResult(kIoError, 0);
  Impl& s = *impl_;
  if (!(s.access & kAccessWrite)) return MakeIoResult(kAccessDenied, 0);
  if (count == 0) return MakeIoResult(0, 0);
  if (!buffer) return MakeIoResult(kInvalidArgument, 0);
  if (s.pos > INT64_MAX - count) return MakeIoResult(kOutOfRange, 0);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t end = s.pos + count;
  bool fits = s.pos >= s.start && s.pos <= s.start + s.valid && end <= s.start + kWindow;
  if (!fits) {
    if (!s.Flush()) return MakeIoResult(kIoError, 0);
    if (count >= kWindow) {
      if (!PwriteAll(s.fd, in, count, s.pos)) return MakeIoResult(kIoError, 0);
      // The window may hold stale copies of what was just written.
      if (s.pos < s.start + s.valid && end > s.start) s.valid = 0;
      s.pos = end;
      s.size = std::max(s.size, end);
      return MakeIoResult(0, count);
    }
    // Start a new window at the position; what the file has there is read in
    // so that the window stays a faithful copy of the data.
    int32_t st = s.Fill(s.pos);
    if (st < 0) return MakeIoResult(st, 0);
  }
  int64_t at = s.pos - s.start;
  std::memcpy(s.window + at, in, count);
  if (s.dirty_hi > s.dirty_lo) {
    s.dirty_lo = std::min(s.dirty_lo, at);
    s.dirty_hi = std::max(s.dirty_hi, at + count);
  } else {
    s.dirty_lo = at;
    s.dirty_hi = at + count;
  }
  s.valid = std::max(s.valid, at + count);
  s.pos = end;
  s.size = std::max(s.size, end);
  return MakeIoResult(0, count);
}

int32_t DFileStream::SetNewSize(int64_t size) {
  if (!impl_ || impl_->fd < 0) return kIoError;
  Impl& s = *impl_;
  if (size < 0) return kInvalidArgument;
  if (!(s.access & kAccessWrite)) return kAccessDenied;
  if (!s.Flush()) return kIoError;
  if (ftruncate(s.fd, size) != 0) return kIoError;
  s.size = size;
  s.valid = std::clamp<int64_t>(size - s.start, 0, s.valid);
  return 0;
}
