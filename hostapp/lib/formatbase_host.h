// libformatbase-host: loads the format module and drives its entry points in
// the order the module expects, so that a program can read (and, through the
// conversion engine, write) images without knowing the binary records.
//
//   std::string error;
//   auto module = fbhost::Module::Load(fbhost::Module::Locate(""), &error);
//   fbhost::Error failure;
//   auto doc = fbhost::Document::OpenFile(*module, "photo.tga", {}, &failure);
//   fbhost::Page page;
//   int32_t status = doc->ReadPage(0, &page, nullptr);  // page.frame holds the pixels
//
// Everything here runs on the caller's thread. A Module may be shared by
// several Documents and must outlive them; a Document serves one stream and
// must not be used by two threads at the same time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/callback.h"
#include "host/codec.h"
#include "host/dsio.h"
#include "host/frame_buffer.h"
#include "module/format_records.h"
#include "module/status_codes.h"
#include "params/format_params.h"

namespace fbhost {

// ---- Statuses ------------------------------------------------------------------

// "0x82650005".
std::string StatusHex(int32_t status);
// The text registered for the status's facility and code, else the meaning
// this host knows for it, else an empty string.
std::string StatusMeaning(int32_t status);
// "0x82650005 (damaged or truncated data, or no decodable page)".
std::string DescribeStatus(int32_t status);
inline bool IsError(int32_t status) { return status < 0; }
// Success with a warning: the severity byte 0x42.
inline bool IsWarning(int32_t status) {
  return (static_cast<uint32_t>(status) & 0xC0000000u) == 0x40000000u;
}

class Format;

// A failure with the status the module (or this host) gave and a sentence
// for a person, e.g. "no image in the file".
struct Error {
  int32_t status = 0;
  std::string message;
  // When a document fails to open after its format was chosen: the format
  // and its probe answer.
  const Format* format = nullptr;
  int32_t probe = 0;
  // When the memory limit refused: the bytes that were asked for.
  uint64_t needed = 0;
};

// ---- Text ----------------------------------------------------------------------

// UTF-16 (the module's wide strings) to UTF-8; length -1 up to the zero.
std::string ToUtf8(const char16_t* text, int length = -1);
// 'TGA ' -> "TGA " and "TGA"; bytes outside printable ASCII become '?'.
std::string FourCCText(uint32_t id);
std::string FourCCTrimmed(uint32_t id);
// "tga", "TGA", "tga " or "TGA " -> 'TGA '; false for text longer than four
// characters or with characters outside printable ASCII.
bool ParseFourCC(const std::string& text, uint32_t* id);
const char* ColourClassName(uint32_t colour_class);  // "true colour", or "unknown"

// ---- Parameter descriptors ------------------------------------------------------

struct ParamInfo;

// One value of an enumeration descriptor, with the sub-parameters that apply
// when it is chosen (type 10).
struct ParamChoice {
  uint32_t value = 0;
  std::string name;
  std::vector<ParamInfo> subs;
};

// A descriptor of a format's writing or reading table, copied out of the
// module's constant table.
struct ParamInfo {
  uint32_t id = 0;
  uint32_t type = 0;  // ParamType
  std::string name;
  std::vector<uint32_t> allowed;     // type 4: the values allowed; empty means any
  int32_t minimum = 0, maximum = 0;  // type 6
  std::vector<ParamChoice> choices;  // types 8 and 10
  bool has_default = false;
  int64_t default_value = 0;  // type 6: the value; types 8 and 10: the chosen entry's value
  const FormatParameter* descriptor = nullptr;  // the module's record

  const ParamChoice* FindChoice(uint32_t value) const;
  // Whether an integer is a valid value: an allowed value, inside the range,
  // one of the entries. Texts and reals accept no integer.
  bool AcceptsInteger(int64_t value) const;
};

const char* ParamTypeName(uint32_t type);  // "enumeration", ...
// Copies a descriptor table, following sub-tables (at most eight levels deep:
// a table that refers to itself ends there).
std::vector<ParamInfo> ReadParameterTable(const FormatParameter* table, uint32_t count);
// The descriptor for id in a table or any sub-table of it, or null.
const ParamInfo* FindParameter(const std::vector<ParamInfo>& table, uint32_t id);

// ---- The module and its formats -------------------------------------------------

class Format;

// An open handle of one format (create ... free). Frees on destruction.
class FormatHandle {
 public:
  FormatHandle() = default;
  FormatHandle(const Format* format, void* handle) : format_(format), handle_(handle) {}
  ~FormatHandle();
  FormatHandle(FormatHandle&& other) noexcept;
  FormatHandle& operator=(FormatHandle&& other) noexcept;
  FormatHandle(const FormatHandle&) = delete;
  FormatHandle& operator=(const FormatHandle&) = delete;
  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Calls free now; returns its status (0 for an empty handle).
  int32_t Free();

 private:
  const Format* format_ = nullptr;
  void* handle_ = nullptr;
};

class Format {
 public:
  Format(uint32_t index, const FormatInfo& info, const FormatFunctions& functions);

  uint32_t index() const { return index_; }
  uint32_t id() const { return info_.id; }
  std::string id_text() const { return FourCCTrimmed(info_.id); }  // "TGA"
  const FormatInfo& info() const { return info_; }
  const FormatFunctions& functions() const { return functions_; }
  std::string long_name() const { return ToUtf8(info_.long_name); }
  std::string short_name() const { return ToUtf8(info_.short_name); }
  std::string filter() const { return ToUtf8(info_.filter); }
  std::string mime_type() const { return ToUtf8(info_.mime_type); }
  // The filter's extensions, lower case, without "*.": {"tga", "vda", ...}.
  std::vector<std::string> extensions() const;
  // Whether a path's extension (case-insensitive) is one of the filter's.
  bool MatchesExtension(const std::string& path) const;

  // What the slots present allow.
  bool CanRead() const;
  bool CanWrite() const;
  bool MultiPage() const;  // read all pages or insert pages
  bool CanEdit() const;    // insert, delete and move pages

  // The writing table (selector 0) or the reading table (selector 1).
  int32_t Parameters(int selector, std::vector<ParamInfo>* out) const;

  // The probe answer for the stream from its start: 1 certain, 2 damaged,
  // 3 possible, 4 not this format (also without a probe slot), or a negative
  // stream status.
  int32_t Probe(DSIO& stream) const;
  // create; a null handle with a success status is reported as out of memory.
  int32_t Create(uint32_t argument, FormatHandle* out) const;

  // Writing, as the module expects it: prepare write on every page record
  // (statuses receives one status per page), then a handle and write pages
  // with one row provider per page.
  int32_t PrepareWrite(const std::vector<FormatPageInfo*>& pages,
                       const std::vector<FormatRequestList*>& requests,
                       std::vector<int32_t>* statuses) const;
  int32_t WritePages(const FormatHandle& handle, DSIO& stream,
                     const std::vector<FormatPageInfo*>& pages,
                     const std::vector<RowProviderFn>& providers,
                     const std::vector<void*>& contexts, DCallback* progress) const;

 private:
  uint32_t index_;
  FormatInfo info_;
  FormatFunctions functions_;
};

// The answer of every format for a stream, and the one chosen.
struct ProbeResult {
  const Format* format = nullptr;  // null: no format recognised the stream
  int32_t answer = 4;
  std::vector<int32_t> answers;  // per format index
};

// The probe choice: 1 over 2 over 3 (4 and negative answers never win); a tie
// goes to the format whose filter matches the file's extension, then to the
// lower index. Returns the index, or -1.
int SelectProbeAnswer(const std::vector<int32_t>& answers,
                      const std::vector<bool>& extension_matches);

class Module {
 public:
  // Where to load the module from: explicit_path when not empty, else
  // $FORMATBASE_MODULE, else ../lib/libformatbase.so beside the running
  // program, else the installed library.
  static std::string Locate(const std::string& explicit_path);
  // dlopens the module, calls fmt_GetDllInfo and describes every format.
  static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return path_; }
  const FormatDllInfo& dll_info() const { return dll_info_; }
  const std::vector<Format>& formats() const { return formats_; }
  size_t size() const { return formats_.size(); }
  const Format& operator[](size_t index) const { return formats_[index]; }

  // By identifier (case-insensitive, trailing blank optional: "tga", "PNG")
  // or by index ("14"); null when nothing matches.
  const Format* Find(const std::string& name) const;
  // The first format (in index order) whose filter has the path's extension.
  const Format* FindByExtension(const std::string& path) const;
  // Probes with every format that has a probe slot; the stream is sought to
  // its start before each probe. name supplies the extension for ties.
  ProbeResult Probe(DSIO& stream, const std::string& name) const;

 private:
  Module() = default;
  void* library_ = nullptr;
  std::string path_;
  FormatDllInfo dll_info_{};
  std::vector<Format> formats_;
};

// ---- Pages and documents -------------------------------------------------------

// ---- Memory ---------------------------------------------------------------------

// One limit covers everything the host holds for its work at once: the
// frames of decoded pages, their converted copies, inputs read into memory,
// and every block the module allocates through the host allocator. A frame
// that would pass it is refused before it is allocated; a module allocation
// that would pass it fails as if memory had run out. 2 GiB unless set: room
// for a 16000 x 16000 true-colour page and its converted copy, while a
// file of a few bytes that claims a screen of 65535 x 65535 is refused at
// once instead of taking the machine's memory.
constexpr uint64_t kDefaultMemoryLimit = 2ull << 30;
// 0: no limit. Module::Load applies the default when this was never called.
void SetMemoryLimit(uint64_t bytes);
uint64_t MemoryLimit();
uint64_t MemoryInUse();
// How many times the limit has refused memory so far (the module's
// allocations included): a rise across a call that failed for want of
// memory means the limit, not the machine, stopped it.
uint64_t MemoryRefusals();
// "16 GiB", "1.5 MiB", "300 bytes".
std::string ByteText(uint64_t bytes);

// Bytes held against the limit, given back when the charge is released or
// destroyed.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  ~MemoryCharge() { Release(); }
  MemoryCharge(MemoryCharge&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  // Charges bytes more; false (nothing charged) when that would pass the limit.
  [[nodiscard]] bool Add(uint64_t bytes);
  void Release();
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// A page: its record, value list, frame buffer and the requests the module
// appended when it was read (left for the caller to carry out).
class Page {
 public:
  Page();
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  FormatPageInfo info{};
  FormatValueList values{};
  FormatRequestList requests{};
  std::unique_ptr<DFrameBuffer> frame;

  // Empties the record, the values and the requests, drops the frame, and
  // sets the key and transparent colours to "none", as page info expects.
  void Reset();
  // A zeroed frame buffer of the record's width, height and bits per pixel,
  // stored in the record, charged to the memory limit until it is dropped.
  // Refused (kOutOfMemory, error->needed set) before anything is allocated
  // when it would pass the limit.
  int32_t AllocateFrame(Error* error);
  void DropFrame();
  // Exchanges everything, frames and their budget charges included.
  void Swap(Page& other);

  int32_t width() const { return info.header.biWidth; }
  int32_t height() const { return info.header.biHeight; }
  uint32_t bits() const { return info.header.biBitCount; }
  uint32_t colour_class() const { return info.colour_class; }
  uint32_t palette_entries() const { return info.header.biClrUsed; }
  // The value of an integer entry; false when absent or of another type.
  bool Integer(uint32_t id, uint32_t* out) const;

 private:
  MemoryCharge charge_;
};

// One entry of a page's value list, decoded.
struct Value {
  uint32_t id = 0;
  uint32_t type = 0;  // ValueType
  uint32_t integer = 0;
  double real = 0;
  std::string text;  // UTF-8
};
std::vector<Value> ListValues(const FormatValueList& values);

// Bytes of a frame of that size, 4-byte aligned rows; false when a size is
// not positive, the bit count is not 1, 8, 16, 24 or 32, or it overflows.
bool FrameByteCount(int64_t width, int64_t height, int64_t bits, uint64_t* bytes);

struct DocumentOptions {
  const Format* format = nullptr;  // skip probing and use this format
};

// An opened stream: its format, its handle and its pages.
class Document {
 public:
  // Probes (unless a format is given), creates a handle and opens the
  // stream. On failure returns null and fills error; error->status is 0x82650002
  // when no format recognises the stream.
  static std::unique_ptr<Document> Open(const Module& module, std::unique_ptr<DSIO> stream,
                                        const std::string& name, const DocumentOptions& options,
                                        Error* error);
  // A regular file is read through a file stream; a pipe or a device is
  // read into memory first (within the memory limit), as probing seeks.
  static std::unique_ptr<Document> OpenFile(const Module& module, const std::string& path,
                                            const DocumentOptions& options, Error* error);
  // Everything readable from fd (standard input: 0), into memory, then as
  // Open; name is used in messages only.
  static std::unique_ptr<Document> OpenDescriptor(const Module& module, int fd, const std::string& name,
                                                  const DocumentOptions& options, Error* error);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Format& format() const { return *format_; }
  int32_t probe() const { return probe_; }
  // Open's status (0, or a warning).
  int32_t open_status() const { return open_status_; }
  uint32_t page_count() const { return page_count_; }
  DSIO& stream() { return *stream_; }

  // Page info into a reset record.
  int32_t ReadInfo(uint32_t page, Page* out, Error* error = nullptr);
  // Page info, the frame buffer, and read page. A format that decodes all of
  // its pages in one call (read all pages) decodes them all and keeps this one.
  // The requests the module appended are left in out->requests.
  int32_t ReadPage(uint32_t page, Page* out, DCallback* progress, Error* error = nullptr);
  // Every page: page info for each, then read page for each, or one call of
  // read all pages. Stops at the first error (the pages read so far stay).
  int32_t ReadAllPages(std::vector<std::unique_ptr<Page>>* out, DCallback* progress,
                       Error* error = nullptr);

 private:
  Document() = default;
  int32_t ReadEveryPage(std::vector<std::unique_ptr<Page>>* out, DCallback* progress,
                        Error* error);
  const Format* format_ = nullptr;
  std::unique_ptr<DSIO> stream_;
  FormatHandle handle_;
  int32_t probe_ = 0;
  int32_t open_status_ = 0;
  uint32_t page_count_ = 0;
  MemoryCharge input_charge_;  // an input held in memory
};

// ---- Editing multi-page files in place -------------------------------------------

struct WriteTarget;
struct WriteJob;
struct WriteOutcome;

// Inserts the job's pages at position (-1: after the last page) of a stream
// open for reading and writing, through the format's insert pages. The
// pages are prepared and converted as WritePages (convert_write.h) does;
// on success the outcome's status is the format's answer (the old page
// count for DCX).
WriteOutcome InsertPages(const WriteTarget& target, const WriteJob& job, int32_t position,
                         DSIO* stream);
// Deletes or moves pages through the format's entry points (negative
// numbers as the format allows them); the format's status.
int32_t DeletePages(const Format& format, DSIO& stream, int32_t first, int32_t count,
                    DCallback* progress);
int32_t MovePages(const Format& format, DSIO& stream, int32_t first, int32_t count,
                  int32_t destination);

// Runs edit on the file at path. Unless in_place, it works on a copy next to
// the file, renamed over it only when edit succeeded, so that a failure
// halfway leaves the file as it was. Returns edit's status, or the failure
// of copying, opening or renaming (then *error says which).
int32_t EditFile(const std::string& path, bool in_place,
                 const std::function<int32_t(DSIO&)>& edit, std::string* error);

}  // namespace fbhost
