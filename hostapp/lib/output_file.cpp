#include "hostapp/lib/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/corelib_status.h"

namespace fbhost {
namespace {

// Bytes a pipe's stream keeps after those it sent, for writers that mend
// what they wrote last; and bytes it holds before it sends anything, so that
// a writer that goes back to its start when it ends (a page table before the
// pages) still can for a file of up to that size.
constexpr size_t kWindow = 64 * 1024;
constexpr size_t kHead = 16 * 1024 * 1024;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name a path leads to after its symbolic links, whether or not the
// last one leads anywhere yet (a new name, or a link to a file still to
// be made).
bool FollowLinks(std::string path, std::string* out, std::string* error) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = path;
      return true;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n < 0) {
      *error = "cannot follow the link " + path + ": " + std::strerror(errno);
      return false;
    }
    const std::string link(buffer.data(), static_cast<size_t>(n));
    path = link[0] == '/' ? link : FolderOf(path) + "/" + link;
  }
  *error = path + ": too many levels of symbolic links";
  return false;
}

}  // namespace

bool PlanOutput(const std::string& path, OutputPlan* plan, std::string* error) {
  *plan = OutputPlan();
  plan->path = path;
  if (path == "-") {
    plan->kind = OutputPlan::kStandardOutput;
    return true;
  }
  if (path.empty()) {
    *error = "the output has no name";
    return false;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *error = path + " is a folder";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      // A FIFO, a device or a socket: written where it is.
      plan->kind = OutputPlan::kDirect;
      plan->target = path;
      if (access(path.c_str(), W_OK) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
      }
      return true;
    }
    std::vector<char> real(PATH_MAX + 1);
    if (realpath(path.c_str(), real.data()) == nullptr) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    plan->target = real.data();
    plan->exists = true;
    plan->mode = st.st_mode & 07777;
    plan->uid = st.st_uid;
    plan->gid = st.st_gid;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // A new name, a link to one, or a name under something that is not a
    // folder (which the folder check below reports).
    if (!FollowLinks(path, &plan->target, error)) return false;
  } else {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string folder = FolderOf(plan->target);
  struct stat fs {};
  if (stat(folder.c_str(), &fs) != 0) {
    *error = (errno == ENOENT ? "no such folder: " + folder
                              : "cannot reach the folder " + folder + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(fs.st_mode)) {
    *error = "not a folder: " + folder;
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = "cannot write into the folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

mode_t CreationMask() {
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

// ---- FdOutputStream -----------------------------------------------------------------

FdOutputStream::FdOutputStream(int fd) : fd_(fd) {}

FdOutputStream::~FdOutputStream() { Close(); }

bool FdOutputStream::SendWindow(size_t keep) {
  // Sends all but the last `keep` bytes of the window.
  const size_t n = window_.size() > keep ? window_.size() - keep : 0;
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd_, window_.data() + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      errno_ = put < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(n));
  sent_ += static_cast<int64_t>(n);
  return true;
}

int64_t FdOutputStream::Seek(int origin, int64_t offset) {
  int64_t base;
  switch (origin) {
    case kSeekBegin: base = 0; break;
    case kSeekCurrent: base = pos_; break;
    case kSeekEnd: base = size_; break;
    default: return MakeSeekError(corelib::kInvalidArgument);
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
    return MakeSeekError(corelib::kOutOfRange);
  const int64_t to = base + offset;
  if (to < sent_) return MakeSeekError(corelib::kNotSupported);
  pos_ = to;
  return to;
}

IoResult FdOutputStream::Read(void* buffer, uint32_t count) {
  if (pos_ < sent_) return MakeIoResult(corelib::kNotSupported, 0);
  const int64_t available = size_ - pos_;
  if (static_cast<int64_t>(count) > available)
    return MakeIoResult(corelib::kShortTransfer, available > 0 ? static_cast<uint32_t>(available) : 0);
  if (buffer != nullptr && count != 0)
    std::memcpy(buffer, window_.data() + (pos_ - sent_), count);
  pos_ += count;
  return MakeIoResult(0, count);
}

IoResult FdOutputStream::Write(const void* buffer, uint32_t count) {
  if (errno_ != 0) return MakeIoResult(corelib::kIoError, 0);
  if (pos_ < sent_) return MakeIoResult(corelib::kNotSupported, 0);
  if (count == 0) return MakeIoResult(0, 0);
  if (buffer == nullptr) return MakeIoResult(corelib::kInvalidArgument, 0);
  const int64_t end = pos_ + count;
  const size_t at = static_cast<size_t>(pos_ - sent_);
  if (end > size_) {
    window_.resize(static_cast<size_t>(end - sent_), 0);
    size_ = end;
  }
  std::memcpy(window_.data() + at, buffer, count);
  pos_ = end;
  // Everything before the window's last kWindow bytes goes out now, once
  // the head has been passed.
  if (window_.size() > (sent_ == 0 ? kHead : 2 * kWindow) && !SendWindow(kWindow))
    return MakeIoResult(corelib::kIoError, 0);
  return MakeIoResult(0, count);
}

int32_t FdOutputStream::SetNewSize(int64_t size) {
  if (size < sent_) return corelib::kNotSupported;
  window_.resize(static_cast<size_t>(size - sent_), 0);
  size_ = size;
  if (pos_ > size_) pos_ = size_;
  return 0;
}

int32_t FdOutputStream::Close() {
  if (fd_ < 0) return errno_ != 0 ? corelib::kIoError : 0;
  const bool sent = errno_ == 0 && SendWindow(0);
  fd_ = -1;
  return sent ? 0 : corelib::kIoError;
}

}  // namespace fbhost
