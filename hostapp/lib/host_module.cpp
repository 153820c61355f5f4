// Loading the module, describing its formats, probing streams.
#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "formatbase_host.h"

#ifndef FB_INSTALLED_MODULE
// A bare name without a slash, which dlopen looks up along the system's library search path.
#define FB_INSTALLED_MODULE "libformatbase.so"
#endif
#ifndef FB_INSTALL_LIBDIR
#define FB_INSTALL_LIBDIR "lib"
#endif

namespace fbhost {

void ApplyDefaultMemoryLimit();  // host_memory.cpp

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 0x7F have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder, so "a.b/file" has no extension, while
  // "a/b.PNG" gives "png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return Lower(path.substr(dot + 1));
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool IsFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string ProgramPath() {
  char buffer[4096];
  // readlink writes no terminating zero; the byte held back here leaves room for the one added
  // below.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = 0;
  return buffer;
}

// Where this loader library itself was loaded from.
std::string LoaderPath() {
  Dl_info info{};
  // The address of a function compiled into this library makes dladdr name the file that holds it,
  // be that a shared library or the program itself.
  if (dladdr(reinterpret_cast<void*>(&SelectProbeAnswer), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

// Probe answers ranked: lower is better; 4 and failures are not candidates.
bool IsCandidate(int32_t answer) { return answer >= 1 && answer <= 3; }

}  // namespace

// ---- FormatHandle -----------------------------------------------------------------

FormatHandle::~FormatHandle() { Free(); }

FormatHandle::FormatHandle(FormatHandle&& other) noexcept
    : format_(other.format_), handle_(other.handle_) {
  // One owner per handle: without this both destructors would free it.
  other.handle_ = nullptr;
}

FormatHandle& FormatHandle::operator=(FormatHandle&& other) noexcept {
  if (this != &other) {
    Free();
    format_ = other.format_;
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// Lets a caller see the status of the free, which the destructor drops. An empty handle gives 0,
// so calling this twice is harmless.
int32_t FormatHandle::Free() {
  if (handle_ == nullptr) return 0;
  void* h = handle_;
  // Cleared before the module is called, so that no later Free or destructor passes the same
  // pointer again.
  handle_ = nullptr;
  // Reads through the Format, so the Module that holds it must outlive each FormatHandle made from
  // it.
  const FreeFn free_fn = format_ != nullptr ? format_->functions().free : nullptr;
  return free_fn != nullptr ? free_fn(h) : 0;
}

// ---- Format --------------------------------------------------------------------

Format::Format(uint32_t index, const FormatInfo& info, const FormatFunctions& functions)
    : index_(index), info_(info), functions_(functions) {}

// Splits the filter at semicolons, and strips leading blanks and a leading "*." from each pattern:
// "*.jpg; *.JPEG" gives "jpg" and "jpeg". Lower case, to compare directly with what Extension
// returns.
std::vector<std::string> Format::extensions() const {
  std::vector<std::string> out;
  const std::string f = filter();
  size_t start = 0;
  while (start <= f.size()) {
    size_t end = f.find(';', start);
    if (end == std::string::npos) end = f.size();
    std::string pattern = f.substr(start, end - start);
    while (!pattern.empty() && pattern.front() == ' ') pattern.erase(0, 1);
    if (pattern.rfind("*.", 0) == 0) pattern.erase(0, 2);
    if (!pattern.empty()) out.push_back(Lower(pattern));
    // When no semicolon is left, end is the size of the filter, so start moves one past it and the
    // loop ends.
    start = end + 1;
  }
  return out;
}

bool Format::MatchesExtension(const std::string& path) const {
  const std::string ext = Extension(path);
  if (ext.empty()) return false;
  for (const std::string& e : extensions()) {
    if (e == ext) return true;
  }
  return false;
}

bool Format::CanRead() const {
  const FormatFunctions& f = functions_;
  // Either way of reading pages will do, one at a time or all at once; the other functions are all
  // required.
  return f.probe && f.create && f.free && f.open && f.page_info && (f.read_page || f.read_all_pages);
}

bool Format::CanWrite() const {
  const FormatFunctions& f = functions_;
  return f.create && f.free && f.prepare_write && f.write_pages;
}

bool Format::MultiPage() const {
  return functions_.read_all_pages != nullptr || functions_.insert_pages != nullptr;
}

bool Format::CanEdit() const {
  return functions_.insert_pages && functions_.delete_pages && functions_.move_pages;
}

// Clears the result first, so a failure or a format without parameters leaves it empty. The status
// returned on success may still carry a warning.
int32_t Format::Parameters(int selector, std::vector<ParamInfo>* out) const {
  out->clear();
  if (info_.parameters == nullptr) return 0;
  FormatParameterList list{};
  const int32_t s = info_.parameters(&list, 0, selector);
  if (IsError(s)) return s;
  *out = ReadParameterTable(list.table, list.table != nullptr ? list.count : 0);
  return s;
}

int32_t Format::Probe(DSIO& stream) const {
  // 4 is an answer that IsCandidate turns down, so a format without a probe cannot be selected.
  if (functions_.probe == nullptr) return 4;
  // The formats are probed in turn on one stream, so each must start from the beginning, wherever
  // the last one stopped.
  const int64_t pos = stream.Seek(kSeekBegin, 0);
  if (pos < 0) return SeekStatus(pos);
  return functions_.probe(&stream);
}

int32_t Format::Create(uint32_t argument, FormatHandle* out) const {
  *out = FormatHandle();
  if (functions_.create == nullptr) return status::kBadArgument;
  void* handle = nullptr;
  const int32_t s = functions_.create(argument, &handle);
  if (IsError(s)) return s;
  // A format that reports success without a handle ran out of memory.
  if (handle == nullptr) return status::kOutOfMemory;
  *out = FormatHandle(this, handle);
  // Passed on rather than replaced by 0, since a status that is not an error can still say
  // something.
  return s;
}

int32_t Format::PrepareWrite(const std::vector<FormatPageInfo*>& pages,
                             const std::vector<FormatRequestList*>& requests,
                             std::vector<int32_t>* statuses) const {
  if (functions_.prepare_write == nullptr) return status::kTypeNotWritable;
  if (requests.size() != pages.size()) return status::kBadArgument;
  // One slot per page has to exist before the call, because the module is handed the bare array.
  statuses->assign(pages.size(), 0);
  std::vector<uint64_t> per_page(pages.size(), 0);
  // The module takes non-const arrays; copies keep the caller's vectors as they are, though the
  // records they point to are shared.
  std::vector<FormatPageInfo*> p = pages;
  std::vector<FormatRequestList*> r = requests;
  return functions_.prepare_write(static_cast<uint32_t>(pages.size()), per_page.data(), p.data(),
                                  r.data(), statuses->data());
}

int32_t Format::WritePages(const FormatHandle& handle, DSIO& stream,
                           const std::vector<FormatPageInfo*>& pages,
                           const std::vector<RowProviderFn>& providers,
                           const std::vector<void*>& contexts, DCallback* progress) const {
  if (functions_.write_pages == nullptr) return status::kTypeNotWritable;
  // The module gets a single page count for all three arrays, so a shorter one would be read past
  // its end.
  if (providers.size() != pages.size() || contexts.size() != pages.size())
    return status::kBadArgument;
  std::vector<FormatPageInfo*> p = pages;
  std::vector<RowProviderFn> f = providers;
  std::vector<void*> c = contexts;
  return functions_.write_pages(handle.get(), &stream, p.data(), f.data(), c.data(),
                                static_cast<uint32_t>(pages.size()), progress);
}

// ---- Probing -------------------------------------------------------------------

int SelectProbeAnswer(const std::vector<int32_t>& answers,
                      const std::vector<bool>& extension_matches) {
  // The lowest answer from 1 to 3 wins; a tie goes to a format whose extension matches, then to
  // the lower index. With answers {4, 2, 2} and a match for the last alone, index 0 is skipped, 1
  // becomes best, and 2 takes over on its extension. No candidate gives -1.
  int best = -1;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!IsCandidate(answers[i])) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const int32_t a = answers[i], b = answers[static_cast<size_t>(best)];
    if (a < b) {
      best = static_cast<int>(i);
    } else if (a == b) {
      // A list of matches shorter than the answers counts as no match for the rest.
      const bool mi = i < extension_matches.size() && extension_matches[i];
      const bool mb = static_cast<size_t>(best) < extension_matches.size() &&
                      extension_matches[static_cast<size_t>(best)];
      if (mi && !mb) best = static_cast<int>(i);  // else the lower index stays
    }
  }
  return best;
}

ProbeResult Module::Probe(DSIO& stream, const std::string& name) const {
  ProbeResult r;
  std::vector<bool> matches;
  for (const Format& f : formats_) {
    // Answers and matches are added in step with formats_, so the index selected below serves all
    // three. A failed probe is kept as its negative status and is passed over there.
    r.answers.push_back(f.Probe(stream));
    matches.push_back(f.MatchesExtension(name));
  }
  const int best = SelectProbeAnswer(r.answers, matches);
  if (best >= 0) {
    r.format = &formats_[static_cast<size_t>(best)];
    r.answer = r.answers[static_cast<size_t>(best)];
  }
  // Leaves the stream at its start for whoever opens the format next.
  stream.Seek(kSeekBegin, 0);
  return r;
}

// ---- Module ----------------------------------------------------------------------

std::string Module::Locate(const std::string& explicit_path) {
  // A path the caller or the environment names is returned unchecked, so that a wrong one fails in
  // Load with its own message instead of silently falling through to another module.
  if (!explicit_path.empty()) return explicit_path;
  if (const char* env = std::getenv("FORMATBASE_MODULE")) {
    // A variable set to nothing counts as not set.
    if (*env) return env;
  }
  const std::string program = ProgramPath();
  if (!program.empty()) {
    for (const char* libdir : {"lib", FB_INSTALL_LIBDIR}) {
      // For a program at /opt/x/bin/tool this tries /opt/x/bin/../lib/libformatbase.so first, then
      // the same with the install's library folder.
      const std::string beside = DirectoryOf(program) + "/../" + libdir + "/libformatbase.so";
      if (IsFile(beside)) return beside;
    }
  }
  const std::string loader = LoaderPath();
  if (!loader.empty()) {
    const std::string beside = DirectoryOf(loader) + "/libformatbase.so";
    if (IsFile(beside)) return beside;
  }
  return FB_INSTALLED_MODULE;
}

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  // Comes before dlopen, which already runs the module's static constructors.
  ApplyDefaultMemoryLimit();
  // Owned from the start: each early return below destroys the Module, whose destructor closes the
  // library if it was opened.
  std::unique_ptr<Module> m(new Module());
  m->path_ = path;
  // Drops any older message, so that the one read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call;
  // RTLD_LOCAL keeps the module's symbols from serving libraries loaded afterwards.
  m->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m->library_ == nullptr) {
    const char* why = dlerror();
    if (error) *error = "cannot load the module " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  using GetDllInfoFn = int32_t (*)(FormatDllInfo*);
  void* symbol = dlsym(m->library_, "fmt_GetDllInfo");
  if (symbol == nullptr) {
    if (error) *error = path + " is not a format module: it has no fmt_GetDllInfo";
    return nullptr;
  }
  GetDllInfoFn get_info;
  static_assert(sizeof(get_info) == sizeof(symbol), "");
  // Copies the bits because C++ does not guarantee a cast from an object pointer to a function
  // pointer; the assertion above ensures the sizes agree.
  std::memcpy(&get_info, &symbol, sizeof symbol);

  m->dll_info_.size = sizeof(FormatDllInfo);
  const int32_t s = get_info(&m->dll_info_);
  if (IsError(s)) {
    if (error) *error = "fmt_GetDllInfo failed: " + DescribeStatus(s);
    return nullptr;
  }
  if (m->dll_info_.describe == nullptr) {
    if (error) *error = "the module gives no format description function";
    return nullptr;
  }
  // The records say how many formats there are; a module that claims an
  // absurd number is not one we can use.
  const uint32_t count = m->dll_info_.format_count;
  if (count > 256) {
    if (error) *error = "the module claims " + std::to_string(count) + " formats";
    return nullptr;
  }
  m->formats_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    FormatInfo info{};
    info.size = sizeof(FormatInfo);
    FormatFunctions functions{};
    functions.size = sizeof(FormatFunctions);
    const int32_t d = m->dll_info_.describe(i, &info, &functions, nullptr);
    if (IsError(d)) {
      if (error) *error = "describing format " + std::to_string(i) + " failed: " + DescribeStatus(d);
      return nullptr;
    }
    // The position in formats_ equals the module's own index, which Find by number relies on.
    // Handles and lookups point at these elements, so adding to the vector after loading could
    // leave them dangling.
    m->formats_.emplace_back(i, info, functions);
  }
  return m;
}

Module::~Module() {
  // The formats hold pointers into the library, so they go before it is closed.
  formats_.clear();
  if (library_ != nullptr) dlclose(library_);
}

// Accepts an index in decimal or a four-character code in either case. A name made of digits alone
// is taken as an index and is not tried as a code.
const Format* Module::Find(const std::string& name) const {
  if (name.empty()) return nullptr;
  bool digits = true;
  for (char c : name) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    // Three digits cover the 256 formats Load allows, and the limit keeps stoul from throwing on a
    // huge number.
    if (name.size() > 3) return nullptr;
    const size_t index = static_cast<size_t>(std::stoul(name));
    return index < formats_.size() ? &formats_[index] : nullptr;
  }
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  uint32_t id = 0;
  if (!ParseFourCC(upper, &id)) return nullptr;
  for (const Format& f : formats_) {
    uint32_t fid = 0;
    // The module's code gets the same upper-casing as the name, so "png" finds "PNG " as well as
    // "png "; ParseFourCC supplies the padding.
    std::string fu = FourCCText(f.id());
    for (char& c : fu) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ParseFourCC(fu, &fid) && fid == id) return &f;
  }
  return nullptr;
}

// Looks at the name alone. Where several formats list the extension, the first in the module's
// order wins.
const Format* Module::FindByExtension(const std::string& path) const {
  for (const Format& f : formats_) {
    if (f.MatchesExtension(path)) return &f;
  }
  return nullptr;
}

}  // namespace fbhost
