// DCX: files ImageMagick writes, files we write, editing in place, and
// damaged page tables.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/corelib30/test_hooks.h"
#include "tests/support/corpus.h"
#include "tests/pcx/pcx_fixture.h"

using fbtest::Rgba;

namespace {

// Puts the DCX codec through reading, writing, in-place editing and damaged offset tables by
// calling the functions of kDcxRegistration on streams in memory. The files come from ImageMagick,
// from our own encoder, or from DcxFile with entries then altered by SetEntry. ExpectPages
// compares our decoding with known pictures, and ExpectBook adds ImageMagick's reading of an
// edited file. Edits change the stream they are given, so a test makes a new stream from the same
// bytes or first checks that a refused edit left it as it was.
const uint32_t kDcx = FourCC("DCX ");

// A status that is not negative may still be refused: 0x42000001, for one, passes the first test,
// but its top byte is 0x42 and the second turns it down.
bool Clean(int32_t status) { return status >= 0 && (static_cast<uint32_t>(status) >> 24) != 0x42; }

void ExpectPages(const std::vector<uint8_t>& bytes, const std::vector<const Rgba*>& want,
                 const std::string& what) {
  SCOPED_TRACE(what);
  const pcxtest::OurDecode ours = pcxtest::DecodeOurs(kDcxRegistration, bytes);
  ASSERT_TRUE(Clean(ours.decoded.status)) << std::hex << ours.decoded.status;
  // The loop indexes the decoded pages by want's size, so the counts must match first. A failed
  // ASSERT leaves only this helper; the calling test runs on.
  ASSERT_EQ(ours.pages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(fbtest::SameRgba(*want[i], ours.pages[i])) << "page " << i;
}

TEST(DcxRead, ImageMagickFilesOpenWithEveryPage) {
  const std::string dir = fbtest::TempDir();
  const Rgba a = pcxtest::Picture(40, 20, 256, 1), b = pcxtest::Picture(33, 7, 16, 2),
             c = pcxtest::Picture(64, 64, 256, 3);
  pcxtest::WritePpm(dir + "/a.ppm", a);
  pcxtest::WritePpm(dir + "/b.ppm", b);
  pcxtest::WritePpm(dir + "/c.ppm", c);
  ASSERT_EQ(fbtest::RunCommand("convert " + dir + "/a.ppm " + dir + "/b.ppm " + dir + "/c.ppm " +
                               dir + "/out.dcx 2>/dev/null"),
            0);
  const std::vector<uint8_t> bytes = fbtest::ReadFileBytes(dir + "/out.dcx");
  auto stream = fbtest::MemoryStream(bytes);
  EXPECT_EQ(kDcxRegistration.probe(stream.get()), 1);
  ExpectPages(bytes, {&a, &b, &c}, "ImageMagick's DCX");
  // PCX probes no DCX file.
  EXPECT_EQ(kPcxRegistration.probe(stream.get()), 4);

  FB_REQUIRE_CORPUS();
  const std::string hopper = fbtest::CorpusPath("pillow/hopper.dcx");
  const std::vector<Rgba> peer = pcxtest::ImageMagickPages(hopper);
  ASSERT_EQ(peer.size(), 1u);
  ExpectPages(fbtest::ReadFileBytes(hopper), {&peer[0]}, hopper);
}

// Pages of every image type and size in one file, read back by ImageMagick
// and by Pillow (the 1-bit first page: ImageMagick swaps black and white).
TEST(DcxWrite, PagesReadBackByPeers) {
  std::vector<std::unique_ptr<pcxtest::WritePage>> pages;
  pages.push_back(pcxtest::MakeWritePage(1, 77, 13, kDcx, 1));
  pages.push_back(pcxtest::MakeWritePage(5, 20, 30, kDcx, 2));
  pages.push_back(pcxtest::MakeWritePage(9, 300, 5, kDcx, 3));
  pages.push_back(pcxtest::MakeWritePage(16, 9, 9, kDcx, 4));
  std::vector<fbtest::Page*> records;
  std::vector<const Rgba*> want;
  for (auto& p : pages) {
    records.push_back(&p->page);
    want.push_back(&p->expected);
  }
  corelib_test::CancellingCallback progress;
  const fbtest::WriteResult r = fbtest::Encode(kDcxRegistration, records, &progress);
  ASSERT_EQ(r.prepare_status, 0);
  ASSERT_EQ(r.status, 0);
  // One tick is due for each row written: the heights 13, 30, 5 and 9 make 57, whatever the widths
  // and types.
  EXPECT_EQ(progress.total, 13 + 30 + 5 + 9);
  EXPECT_EQ(progress.ticked, progress.total);
  ExpectPages(r.bytes, want, "ours");

  const std::string path = fbtest::TempDir() + "/ours.dcx";
  fbtest::WriteFileBytes(path, r.bytes);
  const std::vector<Rgba> peer = pcxtest::ImageMagickPages(path);
  ASSERT_EQ(peer.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(fbtest::SameRgba(*want[i], peer[i])) << "page " << i;
  EXPECT_TRUE(fbtest::SameRgba(*want[0], fbtest::DecodeWithPillow(path))) << "Pillow, page 0";

  // Every page must say it is for DCX.
  auto other = pcxtest::MakeWritePage(9, 4, 4, FourCC("PCX "));
  // The first record is a good DCX page, so the refusal shows that pages after the first are
  // checked as well, and it comes from the prepare step rather than the write.
  EXPECT_EQ(fbtest::Encode(kDcxRegistration, {records[0], &other->page}).prepare_status,
            status::kMissingParameter);
}

TEST(DcxWrite, ZeroPagesMakeAnEmptyTable) {
  void* handle = nullptr;
  ASSERT_EQ(kDcxRegistration.create(0, &handle), 0);
  DSizedMemoryBlock stream;
  // With a count of 0 the three page arrays may be null, and so may the callback. The result is
  // the four identifying bytes and the single 0 entry that ends a table.
  EXPECT_EQ(kDcxRegistration.write_pages(handle, &stream, nullptr, nullptr, nullptr, 0, nullptr), 0);
  kDcxRegistration.free(handle);
  EXPECT_EQ(fbtest::StreamBytes(stream), (std::vector<uint8_t>{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}));
}

// ---- Editing ----------------------------------------------------------------

// Three pages a, b, c of different sizes and types, and a fourth, d, to
// insert.
struct Book : pcxtest::DcxBook {
  // The numbers are type, width and height. The first list makes up the file in bytes; d stays
  // outside it until Insert adds it. The cancel test counts on d's 12 rows.
  Book() : DcxBook({{9, 50, 9}, {16, 21, 30}, {5, 64, 3}}, {{1, 40, 12}}) {}
  const Rgba* operator[](char page) const { return &pages[page - 'a']->expected; }
  std::vector<const Rgba*> Order(const std::string& order) const {
    std::vector<const Rgba*> out;
    for (char c : order) out.push_back((*this)[c]);
    return out;
  }
};

// Our decode and ImageMagick's of every page after an edit.
void ExpectBook(const Book& book, const std::vector<uint8_t>& bytes, const std::string& order,
                const std::string& what) {
  ExpectPages(bytes, book.Order(order), what);
  const std::string path = fbtest::TempDir() + "/edited.dcx";
  fbtest::WriteFileBytes(path, bytes);
  const std::vector<Rgba> peer = pcxtest::ImageMagickPages(path);
  ASSERT_EQ(peer.size(), order.size()) << what << ": ImageMagick's page count";
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == 'd') continue;  // the 1-bit page, which ImageMagick reads inverted
    EXPECT_TRUE(fbtest::SameRgba(*book[order[i]], peer[i])) << what << ": ImageMagick, page " << i;
  }
}

// Only page d is offered, hence the count of 1. The null handle shows that an edit works on the
// stream alone, without create or open.
int32_t Insert(const Book& book, DSIO* stream, int32_t position, int fail_at_row = -1,
               DCallback* callback = nullptr) {
  pcxtest::Providers p({&book.pages[3]->page}, fail_at_row);
  return kDcxRegistration.insert_pages(nullptr, position, stream, p.infos.data(), p.functions.data(),
                                       p.contexts.data(), 1, callback);
}

TEST(DcxEdit, InsertPages) {
  const Book book;
  // Positions refer to the order before the insert: 0 puts d in front, 3 equals the page count and
  // appends it, and -1 appends as well.
  struct Case {
    int32_t position;
    const char* order;
  } cases[] = {{0, "dabc"}, {1, "adbc"}, {3, "abcd"}, {-1, "abcd"}};
  for (const Case& c : cases) {
    auto stream = fbtest::MemoryStream(book.bytes);
    // 3 is what a successful edit returns here, not a page count: this insert leaves four pages,
    // and the delete and move tests expect 3 too.
    EXPECT_EQ(Insert(book, stream.get(), c.position), 3);
    ExpectBook(book, fbtest::StreamBytes(*stream), c.order, "insert at " + std::to_string(c.position));
  }
}

TEST(DcxEdit, FailedInsertLeavesTheFileAsItWas) {
  const Book book;
  auto stream = fbtest::MemoryStream(book.bytes);
  // Page d has 12 rows, so the failure comes partway through it. The stream is used again below,
  // which works only because the failed inserts restore it.
  EXPECT_EQ(Insert(book, stream.get(), 1, 4), status::kBadArgument);  // the provider fails
  EXPECT_EQ(fbtest::StreamBytes(*stream), book.bytes);
  corelib_test::CancellingCallback cancel(2);
  EXPECT_EQ(Insert(book, stream.get(), 1, -1, &cancel), status::kCancelled);
  EXPECT_EQ(fbtest::StreamBytes(*stream), book.bytes);
  EXPECT_EQ(Insert(book, stream.get(), 4), status::kOutOfRange);
  EXPECT_EQ(fbtest::StreamBytes(*stream), book.bytes);
  // A stream that fails when the old data starts to move: the failure is
  // reported, and as no old byte moved, page d is cut off again.
  corelib_test::FailingStream failing(-1, 2000);  // room for page d, not for the move
  ASSERT_EQ(failing.Assign(book.bytes.data(), book.bytes.size()), 0);
  EXPECT_EQ(Insert(book, &failing, 0), static_cast<int32_t>(0x82020002u));
  EXPECT_EQ(fbtest::StreamBytes(failing), book.bytes);
  // Once the old data moves, a cancel would leave a damaged file: it is
  // not honoured, and the insert completes.
  corelib_test::CancellingCallback late(12 + 1);  // after page d's 12 rows
  EXPECT_EQ(Insert(book, stream.get(), 0, -1, &late), 3);
  ExpectBook(book, fbtest::StreamBytes(*stream), "dabc", "insert not cancelled");
}

TEST(DcxEdit, DeletePages) {
  const Book book;
  // A negative first counts from the end: -2 of three pages is page 1, so deleting two from there
  // leaves a. A count of -1 means through the last page, and 9 is cut down to the pages there are.
  struct Case {
    int32_t first, count;
    const char* order;
  } cases[] = {{-1, 1, "ab"}, {0, 2, "c"}, {1, 1, "ac"}, {1, -1, "a"}, {1, 9, "a"}, {-2, 2, "a"}};
  for (const Case& c : cases) {
    const std::string what = "delete " + std::to_string(c.first) + ", " + std::to_string(c.count);
    auto stream = fbtest::MemoryStream(book.bytes);
    corelib_test::CancellingCallback cancel(1);  // never honoured while data moves
    EXPECT_EQ(kDcxRegistration.delete_pages(nullptr, c.first, c.count, stream.get(), &cancel), 3) << what;
    ExpectBook(book, fbtest::StreamBytes(*stream), c.order, what);
    // The stream must be cut short as well; decoding alone would not show old bytes left behind
    // the last page.
    EXPECT_LT(fbtest::StreamBytes(*stream).size(), book.bytes.size());
  }
}

TEST(DcxEdit, MovePages) {
  const Book book;
  // The destination is a place in the order before the move: moving a to 3 puts it behind c and
  // gives bca. A destination of -1 is the end, and a count of -1 takes the pages through the last.
  struct Case {
    int32_t first, count, destination;
    const char* order;
  } cases[] = {{0, 1, 3, "bca"}, {2, 1, 0, "cab"}, {0, 2, -1, "cab"}, {-1, 1, 0, "cab"}, {1, -1, 0, "bca"}};
  for (const Case& c : cases) {
    const std::string what = "move " + std::to_string(c.first) + ", " + std::to_string(c.count) +
                             " to " + std::to_string(c.destination);
    auto stream = fbtest::MemoryStream(book.bytes);
    EXPECT_EQ(kDcxRegistration.move_pages(nullptr, c.first, c.count, c.destination, stream.get()), 3)
        << what;
    const std::vector<uint8_t> after = fbtest::StreamBytes(*stream);
    ExpectBook(book, after, c.order, what);
    // Only the table changes.
    EXPECT_EQ(after.size(), book.bytes.size());
    // The table of three pages takes 20 bytes: 4 for the identifier, 12 for the entries and 4 for
    // the closing 0. Page data starts there and must stay the same byte for byte.
    EXPECT_EQ(std::memcmp(after.data() + 20, book.bytes.data() + 20, after.size() - 20), 0);
  }
}

TEST(DcxEdit, RefusalsChangeNothing) {
  const Book book;
  // Bad counts give kBadArgument and bad positions kOutOfRange. For page a alone, destinations 0
  // and 1 both keep the order as it is and are refused; 2 and 3 would move it, and 4 is past the
  // end.
  struct Case {
    const char* what;
    int32_t (*edit)(DSIO*);
    int32_t status;
  } cases[] = {
      {"delete every page", [](DSIO* s) { return kDcxRegistration.delete_pages(nullptr, 0, 3, s, nullptr); },
       status::kBadArgument},
      {"delete none", [](DSIO* s) { return kDcxRegistration.delete_pages(nullptr, 0, 0, s, nullptr); },
       status::kBadArgument},
      {"delete past the end", [](DSIO* s) { return kDcxRegistration.delete_pages(nullptr, 3, 1, s, nullptr); },
       status::kOutOfRange},
      {"move none", [](DSIO* s) { return kDcxRegistration.move_pages(nullptr, 0, 0, 2, s); },
       status::kBadArgument},
      {"move onto itself", [](DSIO* s) { return kDcxRegistration.move_pages(nullptr, 0, 1, 0, s); },
       status::kOutOfRange},
      {"move right behind itself", [](DSIO* s) { return kDcxRegistration.move_pages(nullptr, 0, 1, 1, s); },
       status::kOutOfRange},
      {"move past the end", [](DSIO* s) { return kDcxRegistration.move_pages(nullptr, 0, 1, 4, s); },
       status::kOutOfRange},
  };
  for (const Case& c : cases) {
    auto stream = fbtest::MemoryStream(book.bytes);
    EXPECT_EQ(c.edit(stream.get()), c.status) << c.what;
    EXPECT_EQ(fbtest::StreamBytes(*stream), book.bytes) << c.what;
  }
  // A PCX file is no DCX file.
  auto pcx = fbtest::MemoryStream(std::vector<uint8_t>(book.bytes.begin() + 16, book.bytes.end()));
  EXPECT_EQ(kDcxRegistration.delete_pages(nullptr, 0, 1, pcx.get(), nullptr), status::kNotThisFormat);
}

// ---- Damaged tables -----------------------------------------------------------

std::vector<uint8_t> Page(int seed, int width = 10) {
  auto w = pcxtest::MakeWritePage(16, width, 4, FourCC("PCX "), seed);
  return fbtest::Encode(kPcxRegistration, {&w->page}).bytes;
}

// Entries are little-endian and start behind the 4-byte identifier: entry 1 fills bytes 8 to 11,
// and 300 is stored as 2C 01 00 00. The file must already reach that far.
void SetEntry(std::vector<uint8_t>& file, size_t index, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[4 + 4 * index + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Entry(const std::vector<uint8_t>& file, size_t index) {
  uint32_t v = 0;
  // Widening to uint32_t before the shift matters: a byte of 0x80 or more would otherwise be
  // promoted to int and shifted by 24 into the sign bit.
  for (int i = 0; i < 4; ++i) v |= uint32_t{file[4 + 4 * index + i]} << (8 * i);
  return v;
}

TEST(DcxTable, GarbageEntries) {
  const pcxtest::OurDecode p1 = pcxtest::DecodeOurs(kPcxRegistration, Page(1));
  const pcxtest::OurDecode p3 = pcxtest::DecodeOurs(kPcxRegistration, Page(3));
  // Entry 1 points at garbage behind the pages.
  std::vector<uint8_t> file = pcxtest::DcxFile({Page(1), Page(2), Page(3)});
  // Taken before the garbage is appended, the file size is the offset of its first byte. Reading
  // must pass over this entry and still reach the one behind it.
  SetEntry(file, 1, static_cast<uint32_t>(file.size()));
  file.insert(file.end(), 300, 0x55);
  auto stream = fbtest::MemoryStream(file);
  EXPECT_EQ(kDcxRegistration.probe(stream.get()), 1);  // the last page is sound
  ExpectPages(file, {&p1.pages[0], &p3.pages[0]}, "garbage behind the pages");

  // Entry 1 points into page 0's data: page 0 ends there, and its reads
  // stop there too.
  std::vector<uint8_t> inside = pcxtest::DcxFile({Page(1), Page(2), Page(3)});
  // Page 0 keeps 200 bytes: the 128-byte PCX header and 72 bytes of row data, too few for its
  // rows. The count of 2 stands for entries 0 and 2.
  SetEntry(inside, 1, Entry(inside, 0) + 200);
  const pcxtest::OurDecode d = pcxtest::DecodeOurs(kDcxRegistration, inside);
  EXPECT_EQ(d.decoded.page_count, 2u);
  EXPECT_EQ(d.decoded.status, status::kWarnTruncated);

  // A garbage last entry: damaged.
  std::vector<uint8_t> last = pcxtest::DcxFile({Page(1), Page(2)});
  SetEntry(last, 1, static_cast<uint32_t>(last.size() + 1000));
  auto last_stream = fbtest::MemoryStream(last);
  EXPECT_EQ(kDcxRegistration.probe(last_stream.get()), 2);
  EXPECT_EQ(pcxtest::DecodeOurs(kDcxRegistration, last).decoded.page_count, 1u);
  // The editing operations refuse any such table before changing a byte.
  EXPECT_EQ(kDcxRegistration.move_pages(nullptr, 0, 1, 2, last_stream.get()), status::kDamaged);
  EXPECT_EQ(fbtest::StreamBytes(*last_stream), last);
}

TEST(DcxTable, TablesRunningIntoPages) {
  // Two entries and no 0 entry: page 0's header follows the second entry.
  const std::vector<uint8_t> page0 = Page(1), page1 = Page(2);
  std::vector<uint8_t> file = {0xB1, 0x68, 0xDE, 0x3A, 12, 0, 0, 0, 0, 0, 0, 0};
  file.insert(file.end(), page0.begin(), page0.end());
  SetEntry(file, 1, static_cast<uint32_t>(file.size()));
  file.insert(file.end(), page1.begin(), page1.end());
  // Reading stops at the first page and says the table is damaged.
  const pcxtest::OurDecode d = pcxtest::DecodeOurs(kDcxRegistration, file);
  EXPECT_EQ(d.decoded.page_count, 2u);
  EXPECT_EQ(d.decoded.status, status::kWarnTruncated);
  auto stream = fbtest::MemoryStream(file);
  EXPECT_EQ(kDcxRegistration.probe(stream.get()), 2);
  // The unary plus turns each lambda into a function pointer; without it the two have different
  // types and the list cannot be deduced. The second edit uses the same stream, which the first
  // must have left alone.
  for (auto* edit : {+[](DSIO* s) { return kDcxRegistration.delete_pages(nullptr, 0, 1, s, nullptr); },
                     +[](DSIO* s) { return kDcxRegistration.move_pages(nullptr, 0, 1, 2, s); }}) {
    EXPECT_EQ(edit(stream.get()), status::kDamaged);
    EXPECT_EQ(fbtest::StreamBytes(*stream), file);
  }
  // An entry pointing back into the table is refused as well.
  std::vector<uint8_t> back = pcxtest::DcxFile({Page(1), Page(2)});
  // Offset 4 is where entry 0 itself is stored. Reading drops this entry and keeps page 0, while
  // deleting one page of the two is refused.
  SetEntry(back, 1, 4);
  auto back_stream = fbtest::MemoryStream(back);
  EXPECT_EQ(kDcxRegistration.delete_pages(nullptr, 0, 1, back_stream.get(), nullptr), status::kDamaged);
  EXPECT_EQ(pcxtest::DecodeOurs(kDcxRegistration, back).decoded.page_count, 1u);
}

// Two entries for one page: deleting another page moves that page's data
// once, and both entries still show it.
TEST(DcxTable, SharedOffsetsMoveOnce) {
  std::vector<uint8_t> file = pcxtest::DcxFile({Page(1, 200), Page(2), Page(3, 200)});
  SetEntry(file, 2, Entry(file, 0));
  const pcxtest::OurDecode p1 = pcxtest::DecodeOurs(kPcxRegistration, Page(1, 200));
  auto stream = fbtest::MemoryStream(file);
  ASSERT_EQ(kDcxRegistration.delete_pages(nullptr, 1, 1, stream.get(), nullptr), 3);
  const std::vector<uint8_t> after = fbtest::StreamBytes(*stream);
  // Old entry 2 has become entry 1. Both must carry the same new offset; adjusting them separately
  // could split them.
  EXPECT_EQ(Entry(after, 0), Entry(after, 1));
  ExpectPages(after, {&p1.pages[0], &p1.pages[0]}, "after the delete");
}

TEST(DcxRead, OpenTwiceAndFree) {
  const std::vector<uint8_t> file = pcxtest::DcxFile({Page(1), Page(2)});
  auto stream = fbtest::MemoryStream(file);
  // Counted after the stream exists, so its memory does not matter. The second open must let go of
  // what the first one made, or the count after free would be higher.
  const long before = corelib_test::OutstandingAllocations();
  void* handle = nullptr;
  ASSERT_EQ(kDcxRegistration.create(0, &handle), 0);
  uint32_t count = 0;
  EXPECT_EQ(kDcxRegistration.open(handle, stream.get(), &count), 1);
  EXPECT_EQ(kDcxRegistration.open(handle, stream.get(), &count), 1);
  EXPECT_EQ(count, 2u);
  {
    // The block ends the page's life before the allocations are compared, as page_info fills it
    // with parameters.
    fbtest::Page page;
    EXPECT_EQ(kDcxRegistration.page_info(handle, 2, stream.get(), &page.info), status::kOutOfRange);
    EXPECT_EQ(kDcxRegistration.page_info(handle, 1, stream.get(), &page.info), 0);
    EXPECT_EQ(page.Integer(param::kFMT), kDcx);
  }
  kDcxRegistration.free(handle);
  EXPECT_EQ(corelib_test::OutstandingAllocations(), before);
  // Open of a stream that is not DCX.
  auto pcx = fbtest::MemoryStream(Page(1));
  ASSERT_EQ(kDcxRegistration.create(0, &handle), 0);
  EXPECT_EQ(kDcxRegistration.open(handle, pcx.get(), &count), status::kInvalidContent);
  kDcxRegistration.free(handle);
}

}  // namespace
