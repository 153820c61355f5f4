// The loader library's guards and choices, on a stand-in module whose
// formats misbehave (fake_module.cpp) and on the real module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/memory.h"
#include "hostapp/lib/convert_values.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/output_file.h"

namespace {

std::unique_ptr<DSIO> Memory(const std::string& bytes) {
  std::unique_ptr<DSizedMemoryBlock> m(new DSizedMemoryBlock());
  m->Assign(bytes.data(), bytes.size());
  return m;
}

class FakeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = fbhost::Module::Load(FB_FAKE_MODULE, &error);
    ASSERT_TRUE(module_) << error;
    ASSERT_EQ(module_->size(), 5u);
  }
  std::unique_ptr<fbhost::Document> Open(const std::string& bytes, fbhost::Error* error) {
    return fbhost::Document::Open(*module_, Memory(bytes), "x.bin", fbhost::DocumentOptions(), error);
  }
  std::unique_ptr<fbhost::Module> module_;
};

TEST_F(FakeModule, NullHandleFromCreateIsOutOfMemory) {
  fbhost::Error error;
  EXPECT_FALSE(Open("NULH....", &error));
  EXPECT_EQ(error.status, status::kOutOfMemory);
}

TEST_F(FakeModule, OpenWithoutPagesIsNoImage) {
  fbhost::Error error;
  EXPECT_FALSE(Open("ZERO....", &error));
  EXPECT_TRUE(fbhost::IsError(error.status));
  EXPECT_EQ(error.message, "no image in the file");
}

TEST_F(FakeModule, ThousandsOfScreenSizedFramesHitTheBudget) {
  // The default limit, which loading the module put in force.
  EXPECT_EQ(fbhost::MemoryLimit(), fbhost::kDefaultMemoryLimit);
  const uint64_t before = fbhost::MemoryInUse();
  fbhost::Error error;
  auto doc = Open("MANY....", &error);
  ASSERT_TRUE(doc) << error.message;
  std::vector<std::unique_ptr<fbhost::Page>> pages;
  const int32_t s = doc->ReadAllPages(&pages, nullptr, &error);
  EXPECT_EQ(s, status::kOutOfMemory);
  EXPECT_NE(error.message.find("more than the memory limit of 2 GiB"), std::string::npos) << error.message;
  EXPECT_GT(error.needed, 0u);
  // What was charged for the refused document is given back with its pages.
  pages.clear();
  EXPECT_EQ(fbhost::MemoryInUse(), before);
}

TEST_F(FakeModule, PageInfoLeavesKeyAndTransparentAtNone) {
  fbhost::Error error;
  auto doc = Open("FINE", &error);
  ASSERT_TRUE(doc) << error.message;
  fbhost::Page page;
  ASSERT_EQ(doc->ReadPage(0, &page, nullptr, &error), 0) << error.message;
  EXPECT_EQ(page.info.key_colour, kNoColour);
  EXPECT_EQ(page.info.transparent, kNoColour);
  ASSERT_TRUE(page.frame);
  EXPECT_EQ(page.frame->GetWidth(), 3);
  EXPECT_EQ(page.info.frame, page.frame.get());
  EXPECT_EQ(doc->ReadInfo(1, &page, &error), status::kOutOfRange);
}

TEST_F(FakeModule, ProbeSeeksToTheStartForEveryFormat) {
  // Each probe reads four bytes from the current position: without a seek
  // before each, only the first format would see the tag.
  auto stream = Memory("FINE");
  const fbhost::ProbeResult r = module_->Probe(*stream, "x.bin");
  ASSERT_NE(r.format, nullptr);
  EXPECT_EQ(r.format->id_text(), "FINE");
  EXPECT_EQ(r.answer, 1);
  EXPECT_EQ(stream->GetCurPos(), 0);
}

TEST_F(FakeModule, AWeakAnswerWinsWhenNothingIsCertain) {
  // TIE answers 3 for anything; nothing else knows these bytes.
  auto stream = Memory("????");
  EXPECT_EQ(module_->Probe(*stream, "x.bin").format->id_text(), "TIE");
  fbhost::Error error;
  auto doc = fbhost::Document::Open(*module_, Memory("????"), "x.fin", {}, &error);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->probe(), 3);
}

// A writing table as a format would hand it over: ITYP with a sub-table
// under one value, a range with its default, an integer list, a text; and a
// sub-table that refers back to its own table, which must not send the copy
// into endless recursion.
extern const FormatParameter kLoopTable[1];
const FormatParameter kDither[] = {
    {param::kDITH, 0, kParamEnum, nullptr, nullptr, u"Dither"},
};
const FormatEnumSubEntry kTypes[] = {
    {9, 1, kDither, u"Indexed"},
    {16, 0, nullptr, u"True Color"},
    {10, 1, kLoopTable, u"Gray"},
};
const FormatRange kLevels = {0, 9};
const int32_t kLevelDefault = 6;
const uint32_t kDepths[] = {1, 8};
const FormatParameter kTable[] = {
    {param::kITYP, 3, kParamEnumSub, &kTypes[1], kTypes, u"Image Type"},
    {param::kCLEV, 1, kParamRange, &kLevelDefault, &kLevels, u"Level"},
    {param::kBPP, 2, kParamInteger, nullptr, kDepths, u"Bits"},
    {param::kMAXV, 0, kParamInteger, nullptr, nullptr, u"Any"},
    {param::TX(9), 0, kParamText, nullptr, nullptr, u"Comment"},
};
const FormatParameter kLoopTable[1] = {
    {param::kGRAY, 3, kParamEnumSub, nullptr, kTypes, u"Loop"},
};

TEST(LoaderParameterTables, CopiedWithValuesDefaultsAndSubTables) {
  const std::vector<fbhost::ParamInfo> t = fbhost::ReadParameterTable(kTable, 5);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].name, "Image Type");
  ASSERT_TRUE(t[0].has_default);
  EXPECT_EQ(t[0].default_value, 16);
  ASSERT_NE(t[0].FindChoice(9), nullptr);
  ASSERT_EQ(t[0].FindChoice(9)->subs.size(), 1u);
  EXPECT_EQ(fbhost::FindParameter(t, param::kDITH)->name, "Dither");
  EXPECT_EQ(fbhost::FindParameter(t, param::kGRAY)->name, "Loop");
  EXPECT_EQ(fbhost::FindParameter(t, param::kJQLT), nullptr);
  EXPECT_EQ(t[1].default_value, 6);

  struct Case {
    size_t descriptor;
    int64_t value;
    bool accepted;
  } cases[] = {
      {0, 9, true},   {0, 11, false}, {1, 0, true},   {1, 9, true},  {1, 10, false},
      {1, -1, false}, {2, 8, true},   {2, 4, false},  {3, 12345, true}, {3, -1, false},
      {4, 0, false},  // a text takes no integer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t[c.descriptor].AcceptsInteger(c.value), c.accepted)
        << t[c.descriptor].name << " " << c.value;
  }
}

// The flattened view the conversion looks settings up in: every
// descriptor once per place it is carried, each followed by the sub-tables
// of its entries, in the module's order; the loop back through kLoopTable
// stops at the eighth level (depth 7).
TEST(LoaderParameterTables, FlattenedInTableOrderWithBoundedNesting) {
  std::vector<std::pair<const FormatParameter*, int>> expected = {{&kTable[0], 0}, {&kDither[0], 1}};
  for (int depth = 1; depth <= 7; ++depth) {
    expected.push_back({&kLoopTable[0], depth});
    if (depth < 7) expected.push_back({&kDither[0], depth + 1});
  }
  for (int i = 1; i < 5; ++i) expected.push_back({&kTable[i], 0});
  std::vector<std::pair<const FormatParameter*, int>> got;
  for (const fbhost::DescriptorRef& ref : fbhost::FlattenTable(kTable, 5)) got.push_back({ref.descriptor, ref.depth});
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fbhost::FlattenTable(nullptr, 5).empty());
}

// A table whose every entry refers back to it would multiply at each level
// (16^8 descriptors): the walk stops within its bound instead.
extern const FormatParameter kFanTable[1];
const FormatEnumSubEntry kFanEntries[16] = {
    {0, 1, kFanTable, u"a"}, {1, 1, kFanTable, u"b"},  {2, 1, kFanTable, u"c"},  {3, 1, kFanTable, u"d"},
    {4, 1, kFanTable, u"e"}, {5, 1, kFanTable, u"f"},  {6, 1, kFanTable, u"g"},  {7, 1, kFanTable, u"h"},
    {8, 1, kFanTable, u"i"}, {9, 1, kFanTable, u"j"},  {10, 1, kFanTable, u"k"}, {11, 1, kFanTable, u"l"},
    {12, 1, kFanTable, u"m"}, {13, 1, kFanTable, u"n"}, {14, 1, kFanTable, u"o"}, {15, 1, kFanTable, u"p"},
};
const FormatParameter kFanTable[1] = {{param::kITYP, 16, kParamEnumSub, nullptr, kFanEntries, u"Fan"}};

TEST(LoaderParameterTables, SelfReferringTableEndsWithinItsBound) {
  const std::vector<fbhost::DescriptorRef> flat = fbhost::FlattenTable(kFanTable, 1);
  EXPECT_GT(flat.size(), 8u);
  EXPECT_LE(flat.size(), 65536u / 16);
  for (const fbhost::DescriptorRef& ref : flat) ASSERT_EQ(ref.descriptor, &kFanTable[0]);
}

TEST(ProbeChoice, BestAnswerThenExtensionThenIndex) {
  struct Case {
    std::vector<int32_t> answers;
    std::vector<bool> ext;
    int expected;
  } cases[] = {
      {{4, 4, 4}, {false, false, false}, -1},
      {{4, -5, 4}, {false, true, false}, -1},  // a stream error never wins
      {{3, 2, 1}, {true, true, false}, 2},     // certainty beats the extension
      {{3, 4, 3}, {false, false, true}, 2},    // tie: the extension decides
      {{3, 4, 3}, {false, false, false}, 0},   // tie without it: the lower index
      {{2, 2}, {true, true}, 0},
      {{0, 3}, {false, false}, 1},  // 0 is no answer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fbhost::SelectProbeAnswer(c.answers, c.ext), c.expected);
  }
}

TEST(FrameBytes, RowsAreFourByteAlignedAndSizesChecked) {
  struct Case {
    int64_t w, h, bits;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {1, 1, 1, true, 4},     {33, 2, 1, true, 16},     {3, 1, 24, true, 12},
      {5, 3, 8, true, 24},    {0, 5, 8, true, 0},       {5, 0, 24, true, 0},
      {5, -1, 8, false, 0},
      {5, 5, 4, false, 0},    {0x7FFFFFFF, 0x7FFFFFFF, 32, true, 0x7FFFFFFFull * 4 * 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(fbhost::FrameByteCount(c.w, c.h, c.bits, &bytes), c.ok) << c.w << "x" << c.h;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(Statuses, EveryModuleCodeHasAMeaning) {
  for (uint32_t code : {0x82650001u, 0x82650002u, 0x82650003u, 0x82650004u, 0x82650005u,
                        0x82650008u, 0x82650011u, 0x82650014u, 0x826501F4u, 0x826502BCu,
                        0x826503E8u, 0x826503EAu, 0x82652710u, 0x82652712u, 0x42650005u, 0x42650006u,
                        0x426503EAu, 0x42652711u, 0x4203FFFEu, 0x0203FFFFu}) {
    EXPECT_FALSE(fbhost::StatusMeaning(static_cast<int32_t>(code)).empty()) << std::hex << code;
  }
  EXPECT_EQ(fbhost::DescribeStatus(static_cast<int32_t>(0x826501F4u)), "0x826501F4 (cancelled)");
}

TEST(RealModule, RegisteredTextsAreShownWhileLoaded) {
  std::string error;
  auto module = fbhost::Module::Load(fbhost::Module::Locate(""), &error);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(module->size(), 15u);
  // The module registers its zip texts under its facility at load.
  EXPECT_EQ(fbhost::StatusMeaning(static_cast<int32_t>(0x82652710u)),
            "Error initializing zip codec");
  // 0x2711 is registered as an error text, but it only occurs as a warning,
  // whose meaning is milder.
  EXPECT_EQ(fbhost::StatusMeaning(static_cast<int32_t>(0x42652711u)).find("Error"),
            std::string::npos);
}

TEST(RealModule, FindsFormatsByIdOrIndex) {
  std::string error;
  auto module = fbhost::Module::Load(fbhost::Module::Locate(""), &error);
  ASSERT_TRUE(module) << error;
  struct Case {
    const char* name;
    const char* id;  // null: not found
  } cases[] = {{"tga", "TGA"}, {"TGA ", "TGA"}, {"png", "PNG"}, {"jbg2", "JBG2"},
               {"14", "TGA"},  {"0", "PNG"},    {"15", nullptr}, {"tgax", nullptr},
               {"", nullptr},  {"t", nullptr}};
  for (const Case& c : cases) {
    const fbhost::Format* f = module->Find(c.name);
    if (c.id == nullptr) {
      EXPECT_EQ(f, nullptr) << c.name;
    } else {
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->id_text(), c.id);
    }
  }
  EXPECT_EQ(module->FindByExtension("a/b.JPEG")->id_text(), "JPEG");
  EXPECT_EQ(module->FindByExtension("a.b/c"), nullptr);
}

TEST(RealModule, NotAModuleIsRefusedWithAReason) {
  std::string error;
  EXPECT_FALSE(fbhost::Module::Load("/nonexistent/libformatbase.so", &error));
  EXPECT_NE(error.find("/nonexistent/libformatbase.so"), std::string::npos);
}

// The host allocator's blocks and the host's own charges count against one
// limit; a block that would pass it is refused as if memory ran out.
TEST(MemoryLimit, AllocatorBlocksAndHostChargesShareOneLimit) {
  const uint64_t limit = fbhost::MemoryLimit(), base = fbhost::MemoryInUse();
  const uint64_t refusals = fbhost::MemoryRefusals();
  fbhost::SetMemoryLimit(base + 1000);
  void* a = MKallocI(600, 255);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(MKallocI(600, 255), nullptr);
  EXPECT_EQ(fbhost::MemoryRefusals(), refusals + 1);
  a = MKreallocI(a, 900, 255);  // grows by 300
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(fbhost::MemoryInUse(), base + 900);
  fbhost::MemoryCharge charge;
  EXPECT_FALSE(charge.Add(200));
  EXPECT_TRUE(charge.Add(100));
  EXPECT_EQ(MKreallocI(a, 901, 255), nullptr);  // the old block stays
  MKfree(a);
  EXPECT_EQ(fbhost::MemoryInUse(), base + 100);
  charge.Release();
  EXPECT_EQ(fbhost::MemoryInUse(), base);
  fbhost::SetMemoryLimit(limit);
}

// A pipe receives the bytes in order; the stream mends what it still holds
// (its first 16 MiB until they are passed, then the last 64 KiB) and
// refuses to go back further.
TEST(OutputStream, WritesInOrderAndMendsOnlyWhatItHolds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  const size_t size = 17u << 20;
  {
    fbhost::FdOutputStream out(fds[1]);
    const std::string block(size, 'a');
    ASSERT_EQ(IoStatus(out.Write(block.data(), 1000)), 0);
    EXPECT_EQ(out.Seek(kSeekBegin, 0), 0);  // a header mended at the end of a small file
    ASSERT_EQ(IoStatus(out.Write("HEAD", 4)), 0);
    EXPECT_EQ(out.Seek(kSeekEnd, 0), 1000);
    ASSERT_EQ(IoStatus(out.Write(block.data(), static_cast<uint32_t>(size - 1000))), 0);
    EXPECT_EQ(out.Seek(kSeekCurrent, -10), static_cast<int64_t>(size - 10));
    ASSERT_EQ(IoStatus(out.Write("0123456789", 10)), 0);
    EXPECT_EQ(out.Seek(kSeekCurrent, -4), static_cast<int64_t>(size - 4));
    char back[4];
    EXPECT_EQ(IoStatus(out.Read(back, 4)), 0);
    EXPECT_EQ(std::string(back, 4), "6789");
    EXPECT_EQ(SeekStatus(out.Seek(kSeekBegin, 0)), corelib::kNotSupported);  // gone already
    EXPECT_EQ(out.Seek(kSeekEnd, 2), static_cast<int64_t>(size + 2));  // a gap of zeros
    ASSERT_EQ(IoStatus(out.Write("z", 1)), 0);
    EXPECT_EQ(out.SetNewSize(out.GetDataSize()), 0);
    EXPECT_EQ(out.SetNewSize(0), corelib::kNotSupported);
    EXPECT_EQ(out.Close(), 0);
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::string want = "HEAD" + std::string(size - 14, 'a') + "0123456789" + std::string(2, '\0') + "z";
  EXPECT_EQ(received.size(), want.size());
  EXPECT_TRUE(received == want);  // (17 MiB: not printed)
}

}  // namespace
