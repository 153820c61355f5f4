#include "hostapp/lib/convert_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "host/callback.h"
#include "host/codec.h"
#include "host/corelib_status.h"
#include "host/dsio.h"
#include "host/frame_buffer.h"
#include "host/strings.h"
#include "hostapp/lib/convert_losses.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/pixel_convert.h"
#include "hostapp/lib/pixel_ops.h"

namespace fbhost {
namespace {

// What the row provider of one page serves: the rows of the converted frame,
// top first, as many bytes as width pixels of its bit count take.
struct RowSource {
  const DFrameBuffer* frame = nullptr;
  int32_t next = 0;
  size_t bytes = 0;
};

int32_t ProvideRow(uint8_t* row, void* context) {
  auto* source = static_cast<RowSource*>(context);
  if (!source || !row || !source->frame || source->next >= source->frame->GetHeight())
    return corelib::kOutOfRange;
  // The rows of an empty page (width 0) have no bytes, and its frame no bits.
  if (source->bytes == 0) {
    ++source->next;
    return 0;
  }
  const uint8_t* bits = source->frame->GetBits() +
                        static_cast<ptrdiff_t>(source->next) * source->frame->GetLineByteWidth();
  std::memcpy(row, bits, source->bytes);
  ++source->next;
  return 0;
}

// Passes progress on to the caller's callback and remembers a cancel: some
// writers finish the file after a cancelled row (GIF completes it with its
// trailer) and report success, but a cancelled conversion must not replace
// the target.
class CancelWatch : public DCallback {
 public:
  explicit CancelWatch(DCallback* inner) : inner_(inner) {}
  void Start(int64_t total, int64_t a, int64_t b) override {
    if (inner_) inner_->Start(total, a, b);
  }
  int Tick(int64_t n) override {
    const int go_on = inner_ ? inner_->Tick(n) : 1;
    if (go_on == 0) cancelled_ = true;
    return go_on;
  }
  void Finish() override {
    if (inner_) inner_->Finish();
  }
  bool cancelled() const { return cancelled_; }

 private:
  DCallback* inner_;
  bool cancelled_ = false;
};

// One page on its way out: the fresh record prepare write fills, its write
// values and requests, and the converted frame.
struct PageWork {
  FormatPageInfo record{};
  FormatValueList values{};
  FormatRequestList requests{};
  DFrameBuffer frame;
  MemoryCharge charge;  // the converted frame's bytes
  RowSource rows;
  PageWork() {
    ValueList_Init(&values, -4);
    RequestList_Init(&requests, 4);
  }
  ~PageWork() {
    ValueList_Clear(&values);
    RequestList_Clear(&requests);
  }
  PageWork(const PageWork&) = delete;
  PageWork& operator=(const PageWork&) = delete;
};

std::string DescribeValues(const FormatValueList& list) {
  std::string s;
  for (uint64_t i = 0; i < list.count; ++i) {
    const FormatValue& v = list.first[i];
    s += (i ? ", " : "") + IdName(v.id) + "=";
    if (v.type == kValueInteger) {
      s += v.id == param::kFMT ? "'" + IdName(v.value.integer) + "'" : std::to_string(v.value.integer);
    } else if (v.type == kValueReal) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", v.value.real);
      s += text;
    } else if (v.type == kValueText) {
      s += "\"";
      const char16_t* t = v.value.text ? v.value.text->c_str() : nullptr;
      for (int k = 0; t && t[k]; ++k) s += t[k] < 0x80 ? static_cast<char>(t[k]) : '?';
      s += "\"";
    } else {
      s += "(block)";
    }
  }
  return s;
}

WriteOutcome Fail(WriteOutcome out, int32_t status, const std::string& stage,
                  const std::string& message = std::string()) {
  out.status = status < 0 ? status : corelib::kInvalidArgument;
  out.stage = stage;
  out.message = message;
  return out;
}

// A page's survey, taken when first asked for.
class LazySurvey {
 public:
  explicit LazySurvey(const FormatPageInfo& page) : page_(&page) {}
  const PageSurvey& Get() {
    if (!done_) survey_ = SurveyPage(*page_);
    done_ = true;
    return survey_;
  }
  // A page without alpha or a transparent colour surveys as opaque.
  bool MayBeTransparent() const { return PixelSource(*page_).has_alpha(); }

 private:
  const FormatPageInfo* page_;
  PageSurvey survey_;
  bool done_ = false;
};

// Whether the page converted into dst's layout may show fewer colours, or
// gray where the source had colour: not for an opaque page written as true
// colour (every colour kept, perhaps red and blue swapped, which keeps
// them apart), nor for an opaque gray page (never coloured, never more than
// 256 levels).
bool MayLoseColours(const FormatPageInfo& src, const FormatPageInfo& dst, const LazySurvey& survey) {
  if (survey.MayBeTransparent()) return true;
  if (src.colour_class == kClassGray && src.frame->GetBitCount() == 8) return false;
  const bool gray_dst = dst.colour_class == kClassGray || dst.colour_class == kClassGrayAlpha;
  return gray_dst || (dst.header.biBitCount != 24 && dst.header.biBitCount != 32);
}

// Converts page src into a frame of w's own, which is held beside the
// decoded page until the file is written: both count against the memory
// limit. On failure out has what to tell (and the bytes asked for).
int32_t ConvertCopy(const FormatPageInfo& src, size_t index, DCallback* progress, PageWork& w,
                    ConvertReport* report, WriteOutcome* out) {
  const std::string page = "page " + std::to_string(index);
  uint64_t bytes = 0;
  if (!FrameByteCount(src.frame->GetWidth(), src.frame->GetHeight(), w.record.header.biBitCount, &bytes))
    bytes = 0;  // ConvertPage refuses the layout
  if (!w.charge.Add(bytes)) {
    out->needed = bytes;
    out->message = page + ": its converted copy needs " + ByteText(bytes) + ", more than the memory limit of " +
                   ByteText(MemoryLimit()) + " allows (" + ByteText(MemoryInUse()) + " in use)";
    return ::status::kOutOfMemory;
  }
  const int32_t status = ConvertPage(src, w.record, &w.requests, w.frame, report, progress);
  if (status < 0) out->message = status == kCancelled ? "cancelled" : page;
  return status;
}

}  // namespace

WritingTable GetWritingTable(const FormatInfo& info) {
  WritingTable t;
  if (!info.parameters) return t;
  FormatParameterList list{};
  t.status = info.parameters(&list, 0, 0);
  if (t.status >= 0) {
    t.table = list.table;
    t.count = list.table ? list.count : 0;
  }
  return t;
}

WriteOutcome WritePages(const WriteTarget& target, const WriteJob& job, DSIO* stream) {
  WriteOutcome out;
  const FormatInfo* info = target.info;
  const FormatFunctions* fn = target.functions;
  if (!info || !fn || !fn->prepare_write || !fn->write_pages || !fn->create || !fn->free)
    return Fail(out, corelib::kNotSupported, "write", "the format cannot write");
  if (job.pages.empty()) return Fail(out, corelib::kInvalidArgument, "write", "no page to write");
  const WritingTable table = GetWritingTable(*info);
  if (table.status < 0) return Fail(out, table.status, "writing table");

  const size_t n = job.pages.size();
  for (const FormatPageInfo* src : job.pages)
    if (!src || !src->frame) return Fail(out, corelib::kInvalidArgument, "write", "a page has no pixels");
  // A type or a gray palette the caller asked for is kept as it is.
  bool type_set = false;
  for (const Setting& s : MatchSettings(table.table, table.count, job.settings))
    type_set = type_set || s.id == param::kITYP || s.id == param::kGRAY;

  std::vector<std::unique_ptr<PageWork>> work;
  std::vector<FormatPageInfo*> records;
  std::vector<FormatRequestList*> requests;
  std::vector<uint64_t> per_page(n, 0);
  std::vector<int32_t> statuses(n, 0);
  // Image types passed over per page: a type chosen for the page (not set)
  // whose layout maps the page onto a fixed palette that lacks its colours,
  // e.g. an indexed type that the format stores as black and white. The
  // next type of the rule is tried then.
  std::vector<std::vector<uint32_t>> rejected(n);
  // What each page's pixels hold, for choosing its type and telling what
  // the conversion loses: a pass over the frame, taken only where one of
  // them depends on it.
  std::vector<LazySurvey> surveys;
  for (size_t i = 0; i < n; ++i) surveys.emplace_back(*job.pages[i]);
  std::vector<std::string> value_log;
  int32_t status = 0;
  for (int attempt = 0;; ++attempt) {
    work.clear();
    records.clear();
    requests.clear();
    value_log.clear();
    for (size_t i = 0; i < n; ++i) {
      const FormatPageInfo* src = job.pages[i];
      auto w = std::make_unique<PageWork>();
      // A fresh copy of the source record: prepare write sets the layout it
      // accepts; the values are the write values, the frame comes later.
      w->record = *src;
      w->record.values = &w->values;
      w->record.frame = nullptr;
      w->record.decoded = 0;
      // Transparency is carried by the pixels from here on (alpha 0 where the
      // target has alpha); the source's index or colour means nothing in the
      // target's layout.
      w->record.transparent = kNoColour;
      std::string error, why;
      TypeHints hints;
      hints.rejected = &rejected[i];
      if (!type_set && ChoiceNeedsSurvey(*info, table.table, table.count, *src, hints))
        hints.survey = &surveys[i].Get();
      status = BuildWriteValues(*info, table.table, table.count, *src, job.settings, &w->values, &error,
                                &why, hints);
      if (status < 0) return Fail(out, status, "write values", error);
      value_log.push_back("page " + std::to_string(i) + " write values: " + DescribeValues(w->values));
      if (!why.empty()) value_log.push_back("page " + std::to_string(i) + " image type: " + why);
      records.push_back(&w->record);
      requests.push_back(&w->requests);
      work.push_back(std::move(w));
    }
    std::fill(statuses.begin(), statuses.end(), 0);
    status = fn->prepare_write(static_cast<uint32_t>(n), per_page.data(), records.data(), requests.data(),
                               statuses.data());
    if (status < 0) {
      std::string which;
      for (size_t i = 0; i < n && which.empty(); ++i)
        if (statuses[i] < 0)
          which = "page " + std::to_string(i) + (statuses[i] == status ? "" : " " + DescribeStatus(statuses[i]));
      out.log.insert(out.log.end(), value_log.begin(), value_log.end());
      return Fail(out, status, "prepare write", which);
    }
    if (type_set || attempt >= 8) break;
    bool again = false;
    for (size_t i = 0; i < n; ++i) {
      if (statuses[i] == kPageNotWritten) break;
      uint32_t type = 0;
      if (!ValueList_GetInteger(&work[i]->values, param::kITYP, &type) ||
          std::find(rejected[i].begin(), rejected[i].end(), type) != rejected[i].end())
        continue;
      const char* loss = nullptr;
      if (surveys[i].MayBeTransparent() &&
          LosesTransparency(surveys[i].Get(), work[i]->record, &work[i]->requests))
        loss = "drop the page's transparency";
      else if (LosesColoursToFixedPalette(*job.pages[i], work[i]->record, &work[i]->requests))
        loss = "map the page onto a fixed palette that lacks its colours";
      if (!loss) continue;
      rejected[i].push_back(type);
      out.log.push_back("page " + std::to_string(i) + ": image type " + std::to_string(type) + " would " + loss +
                        "; trying the next");
      again = true;
    }
    if (!again) break;
  }
  out.log.insert(out.log.end(), value_log.begin(), value_log.end());

  uint32_t count = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i] == kPageNotWritten) {
      count = static_cast<uint32_t>(i);
      out.warnings.push_back("the format holds one page per file: only the first " +
                             std::string(i == 1 ? "page was" : std::to_string(i) + " pages were") +
                             " written");
      break;
    }
    if (statuses[i] < 0) return Fail(out, statuses[i], "prepare write", "page " + std::to_string(i));
    if (statuses[i] == kPageReadsFrame)
      out.log.push_back("page " + std::to_string(i) + ": the writer reads the frame buffer itself");
  }
  if (count == 0) return Fail(out, corelib::kInvalidArgument, "prepare write", "no page accepted");

  std::vector<RowProviderFn> providers;
  std::vector<void*> contexts;
  for (uint32_t i = 0; i < count; ++i) {
    PageWork& w = *work[i];
    std::string line = "page " + std::to_string(i) + " requests:";
    for (uint64_t k = 0; k < w.requests.count; ++k) line += " [" + DescribeRequest(w.requests.first[k]) + "]";
    if (w.requests.count == 0) line += " none";
    out.log.push_back(line);
    // A page the target takes as it is goes out from the decoded frame,
    // which outlives the write; any other gets a converted copy.
    ConvertReport report;
    const bool as_is = TakesPageAsIs(*job.pages[i], w.record, &w.requests);
    if (as_is) {
      AdoptPage(*job.pages[i], w.record, &report);
    } else {
      status = ConvertCopy(*job.pages[i], i, job.convert_progress, w, &report, &out);
      if (status < 0) return Fail(out, status, "convert", out.message);
    }
    for (const std::string& step : report.steps) out.log.push_back("page " + std::to_string(i) + ": " + step);
    LossFacts facts;
    facts.target = info;
    facts.table = table.table;
    facts.count = table.count;
    facts.source = job.pages[i];
    facts.written = &w.values;
    facts.report = &report;
    // The written page is surveyed only when it may have lost colour or
    // colours.
    PageSurvey written;
    w.record.frame = as_is ? job.pages[i]->frame : &w.frame;
    if (!as_is && MayLoseColours(*job.pages[i], w.record, surveys[i])) {
      const PageSurvey& before = surveys[i].Get();
      if (before.coloured || before.PaletteEntries() >= kManyColours) {
        written = SurveyPage(w.record);
        facts.source_survey = &before;
        facts.written_survey = &written;
      }
    }
    facts.type_set = type_set;
    facts.several_pages = count > 1;
    AddLosses(facts, &out.losses);
    w.rows.frame = w.record.frame;
    w.rows.bytes =
        (static_cast<size_t>(w.rows.frame->GetWidth()) * static_cast<size_t>(w.rows.frame->GetBitCount()) + 7) / 8;
    providers.push_back(&ProvideRow);
    contexts.push_back(&w.rows);
  }

  void* handle = nullptr;
  status = fn->create(0, &handle);
  if (status < 0) return Fail(out, status, "create");
  if (!handle) return Fail(out, corelib::kOutOfMemory, "create", "no handle");
  CancelWatch watch(job.callback);
  status = fn->write_pages(handle, stream, records.data(), providers.data(), contexts.data(), count,
                           &watch);
  const int32_t freed = fn->free(handle);
  if (status < 0) {
    // Not every format can store an empty image; say so rather than leave
    // the writer's status alone to explain it.
    std::string why;
    for (uint32_t i = 0; i < count && why.empty(); ++i) {
      const DFrameBuffer& frame = *work[i]->rows.frame;
      if (frame.GetWidth() == 0 || frame.GetHeight() == 0)
        why = "page " + std::to_string(i) + " is empty (" + std::to_string(frame.GetWidth()) + " x " +
              std::to_string(frame.GetHeight()) + "), which the format may not store";
    }
    return Fail(out, status, "write pages", why);
  }
  if (watch.cancelled()) return Fail(out, kCancelled, "write pages", "cancelled");
  if (freed < 0) return Fail(out, freed, "free");
  out.status = status;
  out.pages_written = count;
  return out;
}

namespace {

// A stream status with the system's reason, for a message about path.
std::string Cannot(const std::string& what, const std::string& path, int error_number) {
  return "cannot " + what + " " + path + (error_number ? std::string(": ") + std::strerror(error_number) : "");
}

// A pipe, a device or standard output: the writer's bytes go out as they
// come. A failed write leaves what went out (a reader has it already).
WriteOutcome WriteDirect(const WriteTarget& target, const WriteJob& job, const OutputPlan& plan) {
  WriteOutcome out;
  int fd = STDOUT_FILENO;
  if (plan.kind == OutputPlan::kDirect) {
    fd = open(plan.target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail(out, corelib::kAccessDenied, "open", Cannot("open", plan.path, errno));
  }
  FdOutputStream stream(fd);
  out = WritePages(target, job, &stream);
  const int32_t closed = stream.Close();
  if (plan.kind == OutputPlan::kDirect) close(fd);
  if (out.ok() && closed < 0) out = Fail(out, closed, "write", Cannot("write", plan.path, stream.error_number()));
  if (!out.ok() && stream.error_number() != 0 && out.message.empty())
    out.message = Cannot("write", plan.path, stream.error_number());
  if (out.status == corelib::kNotSupported && out.message.empty())
    out.message = "the writer went back over what a pipe or device had taken already; write to a file";
  return out;
}

void Forget(TempFileNote* note) {
  if (note != nullptr) note->active = 0;
}

}  // namespace

WriteOutcome WriteFile(const WriteTarget& target, const WriteJob& job, const std::string& path) {
  WriteOutcome out;
  OutputPlan plan;
  std::string error;
  if (!PlanOutput(path, &plan, &error)) return Fail(out, corelib::kAccessDenied, "output", error);
  if (plan.kind != OutputPlan::kReplaceFile) return WriteDirect(target, job, plan);

  // The temporary file's name lives in the note (when there is one) from
  // before it exists, so that a signal handler always finds it.
  TempFileNote local;
  TempFileNote* note = job.temp_note != nullptr ? job.temp_note : &local;
  const std::string pattern = plan.target + ".XXXXXX";
  if (pattern.size() >= sizeof note->path)
    return Fail(out, corelib::kInvalidArgument, "output", path + ": the name is too long");
  std::memcpy(note->path, pattern.c_str(), pattern.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the name is whole before a handler may read it
  note->active = 1;
  const int fd = mkstemp(note->path);
  if (fd < 0) {
    const int why = errno;
    Forget(note);
    return Fail(out, corelib::kAccessDenied, "create file", Cannot("write", path, why));
  }
  const std::string temp = note->path;
  // mkstemp makes the file private; give it the owner (where allowed: only
  // root may give a file away) and the mode of the file it replaces, or the
  // mode a new file would get. The owner first: a change of owner clears
  // the set-user and set-group bits of the mode.
  if (plan.exists && fchown(fd, plan.uid, plan.gid) != 0) {
    // The new file is the caller's then.
  }
  fchmod(fd, plan.exists ? plan.mode : (0666 & ~CreationMask()));
  close(fd);

  auto discard = [&](WriteOutcome result) {
    unlink(temp.c_str());
    Forget(note);
    return result;
  };
  DFileStream stream;
  int32_t status = stream.Open(temp.c_str(), DFileStream::kWrite);
  if (status < 0) return discard(Fail(out, status, "create file", Cannot("write", path, errno)));
  out = WritePages(target, job, &stream);
  status = stream.Close();
  if (out.ok() && status < 0) out = Fail(out, status, "close file", Cannot("write", path, errno));
  if (!out.ok()) return discard(out);
  if (std::rename(temp.c_str(), plan.target.c_str()) != 0)
    return discard(Fail(out, corelib::kAccessDenied, "rename", Cannot("replace", path, errno)));
  Forget(note);
  return out;
}

}  // namespace fbhost
