// Where a converted image goes, and the stream that writes to a pipe or a
// device.
//
// An output path names one of three things. A regular file (or a name that
// does not exist yet) is written to a temporary file beside it that is
// renamed over it only when everything succeeded; a symbolic link is
// followed, so that the temporary file is made beside the link's target and
// the link stays a link. A FIFO, a character device or a socket is written
// directly, as it cannot be replaced without breaking whoever reads it. "-"
// is standard output.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "host/dsio.h"

namespace fbhost {

struct OutputPlan {
  enum Kind { kReplaceFile, kDirect, kStandardOutput };
  Kind kind = kReplaceFile;
  std::string path;    // as given, for messages
  std::string target;  // kReplaceFile: the file made or replaced; kDirect: path
  bool exists = false;  // kReplaceFile: target exists (its mode and owner are kept)
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Decides where path goes and checks, before any work is done, that it can:
// the folder of the file exists and can be written, the output is not a
// folder, a device can be opened for writing. False with a message that
// names the output (e.g. "no such folder: /nonexistent") otherwise.
bool PlanOutput(const std::string& path, OutputPlan* plan, std::string* error);

// The process's file creation mask. umask can only be read by setting it,
// which is not safe while other threads create files (one could restore
// the 0 another set); the mask is read once, the first time, and kept.
mode_t CreationMask();

// Writes to a file descriptor that need not seek (a pipe, a terminal, a
// device): bytes go out in order, held back until the first 16 MiB have been
// written, then through a 64 KiB window. A writer may seek within what is
// held, or forward (the gap reads as zeros), and read back what is held;
// going back past it fails with kNotSupported, since those bytes have left.
// Close sends what is held; the descriptor is not closed.
class FdOutputStream : public DSIO {
 public:
  explicit FdOutputStream(int fd);
  ~FdOutputStream() override;
  // The errno of the write that failed, else 0.
  int error_number() const { return errno_; }

  int64_t GetCurPos() override { return pos_; }
  int64_t GetTotalSize() override { return size_; }
  int64_t GetDataSize() override { return size_; }
  uint32_t GetAccessFlags() override { return kAccessRead | kAccessWrite; }
  int64_t Seek(int origin, int64_t offset) override;
  IoResult Read(void* buffer, uint32_t count) override;
  IoResult Write(const void* buffer, uint32_t count) override;
  int32_t SetNewSize(int64_t size) override;
  int32_t Close() override;
  uint32_t GetType() override { return kStreamTypeFile; }

 private:
  bool SendWindow(size_t keep);
  int fd_;
  int errno_ = 0;
  int64_t pos_ = 0, size_ = 0;
  int64_t sent_ = 0;            // bytes [0, sent_) have gone out
  std::vector<uint8_t> window_;  // bytes [sent_, size_)
};

// Where WriteFile keeps the name of its temporary file while the file
// exists, so that a signal handler can remove it (unlink is safe in a
// handler) before the program ends.
struct TempFileNote {
  volatile std::sig_atomic_t active = 0;
  char path[4096] = {};
};

}  // namespace fbhost
