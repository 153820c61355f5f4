// Editing multi-page files in place: insert, delete and move pages through a
// format's entry points, and the safe way to edit a file on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "formatbase_host.h"
#include "host/corelib_status.h"
#include "hostapp/lib/convert_write.h"

namespace fbhost {
namespace {

// Insert pages takes what write pages takes (prepared records and one row
// provider per page) plus a position, so the conversion engine drives it:
// the target's write pages slot is replaced by a call of insert pages, and
// create hands that call the insert's details as its handle.
struct InsertCall {
  const FormatFunctions* real;
  int32_t position;
  bool called;
  int32_t status;
};
thread_local InsertCall* t_insert = nullptr;

int32_t CreateInsertHandle(uint32_t, void** handle) {
  if (!handle || !t_insert) return corelib::kInvalidArgument;
  *handle = t_insert;
  return 0;
}

int32_t FreeInsertHandle(void*) { return 0; }

int32_t InsertAsWrite(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                      void** contexts, uint32_t count, DCallback* progress) {
  auto* call = static_cast<InsertCall*>(handle);
  call->status = call->real->insert_pages(nullptr, call->position, stream, pages, providers,
                                          contexts, count, progress);
  call->called = true;
  return call->status;
}

}  // namespace

WriteOutcome InsertPages(const WriteTarget& target, const WriteJob& job, int32_t position,
                         DSIO* stream) {
  WriteOutcome out;
  if (!target.functions || !target.functions->insert_pages) {
    out.status = corelib::kNotSupported;
    out.stage = "insert pages";
    out.message = "the format cannot insert pages";
    return out;
  }
  FormatFunctions shim = *target.functions;
  shim.create = CreateInsertHandle;
  shim.free = FreeInsertHandle;
  shim.write_pages = InsertAsWrite;
  InsertCall call{target.functions, position, false, 0};
  t_insert = &call;
  out = WritePages(WriteTarget{target.info, &shim}, job, stream);
  t_insert = nullptr;
  if (out.stage == "write pages") out.stage = "insert pages";
  // Once the format has moved data it completes the insert whatever the
  // progress callback answers: its status is what happened to the file.
  if (call.called && call.status >= 0 && out.status < 0) {
    out.status = call.status;
    out.stage.clear();
    out.message.clear();
  }
  return out;
}

int32_t DeletePages(const Format& format, DSIO& stream, int32_t first, int32_t count,
                    DCallback* progress) {
  if (!format.functions().delete_pages) return corelib::kNotSupported;
  return format.functions().delete_pages(nullptr, first, count, &stream, progress);
}

int32_t MovePages(const Format& format, DSIO& stream, int32_t first, int32_t count,
                  int32_t destination) {
  if (!format.functions().move_pages) return corelib::kNotSupported;
  return format.functions().move_pages(nullptr, first, count, destination, &stream);
}

namespace {

// Copies the file at from into the open descriptor to.
bool CopyInto(const std::string& from, int to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  return ok;
}

int32_t EditStream(const std::string& path, const std::function<int32_t(DSIO&)>& edit,
                   std::string* error) {
  DFileStream stream;
  int32_t status = stream.Open(path.c_str(), DFileStream::kReadWrite);
  if (status < 0) {
    if (error) *error = "cannot open " + path + " for editing";
    return status;
  }
  status = edit(stream);
  const int32_t closed = stream.Close();
  if (status >= 0 && closed < 0) {
    if (error) *error = "cannot write " + path;
    return closed;
  }
  return status;
}

}  // namespace

int32_t EditFile(const std::string& path, bool in_place, const std::function<int32_t(DSIO&)>& edit,
                 std::string* error) {
  if (in_place) return EditStream(path, edit, error);
  struct stat original;
  if (stat(path.c_str(), &original) != 0) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return corelib::kIoError;
  }
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    if (error) *error = "cannot create a file next to " + path + ": " + std::strerror(errno);
    return corelib::kAccessDenied;
  }
  temp = name.data();
  fchmod(fd, original.st_mode & 07777);
  const bool copied = CopyInto(path, fd);
  if (::close(fd) != 0 || !copied) {
    unlink(temp.c_str());
    if (error) *error = "cannot copy " + path + " to " + temp;
    return corelib::kIoError;
  }
  const int32_t status = EditStream(temp, edit, error);
  if (status < 0) {
    unlink(temp.c_str());
    return status;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot replace " + path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return corelib::kAccessDenied;
  }
  return status;
}

}  // namespace fbhost
