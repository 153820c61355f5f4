// JPEG: the per-stream codec object and the format's entry points. One
// object serves one stream, for reading or for writing; the codec parses
// and codes, this class connects it to the host's stream, frame and rows.
#pragma once
#include <cstdint>

#include "host/corelib30.h"
#include "host/jpeg_core.h"
#include "module/format_records.h"

namespace jpeg {

class JPEG_FileCodec final : public JPEG_Core {
 public:
  explicit JPEG_FileCodec(uint32_t argument) : JPEG_Core(argument) {}
  ~JPEG_FileCodec() override;

  int32_t PutCompressedData(const uint8_t* bytes, uint32_t count) override;
  int32_t GetImageData(uint8_t* dest, uint32_t count) override;
  uint32_t GetCompressedData(uint8_t* buffer, uint32_t count) override;
  void PutImageData(const uint8_t* bytes, uint32_t count) override;

  DSIO* input = nullptr;   // set by page info
  DSIO* output = nullptr;  // set by write pages, cleared by read page
  DCallback* progress = nullptr;
  // Writing.
  uint8_t* encode_row = nullptr;  // owned: provider_row_room bytes
  uint32_t encode_position = 0;   // bytes of the row already handed over
  RowProviderFn provider = nullptr;
  void* provider_context = nullptr;
  uint32_t encode_row_length = 0;
  // What the provider may write for one row: the row padded to 4 bytes.
  uint32_t provider_row_room = 0;
  uint32_t rows_fetched = 0;
  int32_t provider_status = 0;  // the first failure of the row provider
  // Reading.
  uint8_t* row = nullptr;  // the locked frame row, null when none is locked
  uint32_t row_index = 0;
  uint32_t decode_row_length = 0;
  uint32_t row_filled = 0;
  bool lock_failed = false;  // a row could not be locked: the rest is dropped
  bool cancelled = false;
  DBitsData row_lock;
  FormatPageInfo* page = nullptr;

  // Releases the locked frame row, if any.
  void UnlockRow();

 private:
  bool FetchRow();
  // The provider's next row into dest; false (the status kept) on failure.
  bool ProvideRow(uint8_t* dest);
};

int32_t Probe(DSIO* stream);
int32_t Create(uint32_t argument, void** handle);
int32_t Free(void* handle);
int32_t Open(void* handle, DSIO* stream, uint32_t* page_count);
int32_t PageInfo(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info);
int32_t ReadPage(void* handle, uint32_t page, DSIO* stream, FormatPageInfo* info,
                 FormatRequestList* requests, DCallback* callback);
int32_t PrepareWrite(uint32_t page_count, uint64_t* per_page, FormatPageInfo** pages,
                     FormatRequestList** requests, int32_t* statuses);
int32_t WritePages(void* handle, DSIO* stream, FormatPageInfo** pages, RowProviderFn* providers,
                   void** contexts, uint32_t page_count, DCallback* callback);

}  // namespace jpeg
