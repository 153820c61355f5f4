// Streams of the host runtime library.
//
// Read, Write and RandomRead return a 64-bit result: the high 32 bits are a
// status (negative = failure), the low 32 bits the number of bytes moved.
// A request that cannot be satisfied in full at the end of the data moves
// nothing, leaves the position unchanged and returns kShortTransfer with the
// count that is available, so that issuing the same call again for exactly
// that count reads the remaining bytes ("short-read rule").
#pragma once
#include <cstddef>
#include <cstdint>

#include "corelib_status.h"

using IoResult = uint64_t;

inline constexpr IoResult MakeIoResult(int32_t status, uint32_t count) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(status)) << 32) | count;
}
inline constexpr int32_t IoStatus(IoResult r) { return static_cast<int32_t>(r >> 32); }
inline constexpr uint32_t IoCount(IoResult r) { return static_cast<uint32_t>(r); }
// Seek results: the new position, or a negative value whose high half is the status.
inline constexpr int64_t MakeSeekError(int32_t status) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(status)) << 32);
}
inline constexpr int32_t SeekStatus(int64_t r) { return r < 0 ? static_cast<int32_t>(static_cast<uint64_t>(r) >> 32) : 0; }

enum : int { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

enum : uint32_t { kAccessRead = 1, kAccessWrite = 2 };

class DSIO {
 public:
  // Null (and no object) when memory runs out. Streams are host objects:
  // they do not come from MKallocI and do not count as module memory.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p);

  virtual ~DSIO();
  virtual int64_t GetCurPos() = 0;
  virtual int64_t GetTotalSize() = 0;  // bytes allocated (memory) or data size
  virtual int64_t GetDataSize() = 0;
  virtual uint32_t GetAccessFlags() = 0;  // kAccessRead | kAccessWrite
  virtual int64_t Seek(int origin, int64_t offset) = 0;
  // buffer == nullptr skips count bytes.
  virtual IoResult Read(void* buffer, uint32_t count) = 0;
  virtual IoResult Write(const void* buffer, uint32_t count) = 0;
  // Direct access to the stream's own bytes where it has them; null otherwise.
  virtual const uint8_t* GetReadBuffer(int64_t offset, uint32_t count);
  virtual uint8_t* GetWriteBuffer(int64_t offset, uint32_t count);
  // Reads at (origin, offset); the current position is left unchanged.
  virtual IoResult RandomRead(void* buffer, uint32_t count, int origin, int64_t offset);
  // Appends count bytes of source, read from its current position.
  virtual IoResult CopyFrom(DSIO* source, uint32_t count);
  // Truncates or extends the data to size bytes.
  virtual int32_t SetNewSize(int64_t size) = 0;
  virtual int32_t Collapse();
  virtual int32_t FreeTempBuffers();
  virtual int32_t SetAvaibleSize(int64_t size);
  virtual int64_t GetAvaibleSize();
  virtual int32_t Close();
  virtual uint32_t GetType() = 0;
  virtual DSIO* GetClonedIO();

 protected:
  DSIO() = default;
  DSIO(const DSIO&) = delete;
  DSIO& operator=(const DSIO&) = delete;
};

enum : uint32_t { kStreamTypeMemory = 1, kStreamTypeFile = 2 };

// A growable memory stream.
class DSizedMemoryBlock : public DSIO {
 public:
  DSizedMemoryBlock();
  ~DSizedMemoryBlock() override;
  // Allocates size bytes (data size 0 for writing, or size for reading once
  // filled). The flags are accepted as the callers pass them (0xFFFFFFFE).
  int32_t Create(int64_t size, uint32_t flags);
  // Takes a copy of the bytes as the stream's data; position 0.
  int32_t Assign(const void* data, size_t size);
  const uint8_t* Data() const { return data_; }
  // Narrows the access (kAccessRead alone makes a read-only stream: writes
  // fail and seeks past the end fail, as on a read-only file).
  void SetAccessFlags(uint32_t flags) { access_ = flags; }

  int64_t GetCurPos() override;
  int64_t GetTotalSize() override;
  int64_t GetDataSize() override;
  uint32_t GetAccessFlags() override;
  int64_t Seek(int origin, int64_t offset) override;
  IoResult Read(void* buffer, uint32_t count) override;
  IoResult Write(const void* buffer, uint32_t count) override;
  const uint8_t* GetReadBuffer(int64_t offset, uint32_t count) override;
  uint8_t* GetWriteBuffer(int64_t offset, uint32_t count) override;
  int32_t SetNewSize(int64_t size) override;
  uint32_t GetType() override;

 private:
  int32_t Reserve(int64_t size);
  uint8_t* data_ = nullptr;
  int64_t capacity_ = 0;
  int64_t size_ = 0;
  int64_t pos_ = 0;
  uint32_t access_ = kAccessRead | kAccessWrite;
};

// A buffered file stream; the host opens files by name, the module never does.
class DFileStream : public DSIO {
 public:
  enum Mode { kRead = 1, kWrite = 2, kReadWrite = 3 };
  DFileStream();
  ~DFileStream() override;
  // kWrite creates or truncates; kReadWrite opens an existing file.
  int32_t Open(const char* path, Mode mode);

  int64_t GetCurPos() override;
  int64_t GetTotalSize() override;
  int64_t GetDataSize() override;
  uint32_t GetAccessFlags() override;
  int64_t Seek(int origin, int64_t offset) override;
  IoResult Read(void* buffer, uint32_t count) override;
  IoResult Write(const void* buffer, uint32_t count) override;
  int32_t SetNewSize(int64_t size) override;
  int32_t Close() override;
  uint32_t GetType() override;

 private:
  struct Impl;
  Impl* impl_;
};
