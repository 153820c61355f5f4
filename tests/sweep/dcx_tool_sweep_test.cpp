// The dcx command's edits of a file on disk (insert, delete, move) without
// --in-place: the tool's host library edits a copy beside the file and
// renames it over the file only when the edit succeeded. Whatever fails on
// the way (a write to the copy at any byte, a cancel at any tick, any
// module allocation), the user's file keeps every byte and no copy is left
// beside it.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "hostapp/lib/convert_write.h"
#include "hostapp/lib/formatbase_host.h"
#include "hostapp/lib/pixel_ops.h"
#include "host/corelib_status.h"
#include "module/status_codes.h"
#include "platform/corelib30/test_hooks.h"
#include "tests/pcx/pcx_fixture.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A stream over another whose writes fail with the I/O error once `limit`
// bytes have gone through (nothing of the failing write arrives).
class LimitedWrites final : public DSIO {
 public:
  LimitedWrites(DSIO* inner, int64_t limit) : inner_(inner), limit_(limit) {}
  int64_t GetCurPos() override { return inner_->GetCurPos(); }
  int64_t GetTotalSize() override { return inner_->GetTotalSize(); }
  int64_t GetDataSize() override { return inner_->GetDataSize(); }
  uint32_t GetAccessFlags() override { return inner_->GetAccessFlags(); }
  int64_t Seek(int origin, int64_t offset) override { return inner_->Seek(origin, offset); }
  IoResult Read(void* buffer, uint32_t count) override { return inner_->Read(buffer, count); }
  IoResult Write(const void* buffer, uint32_t count) override {
    if (limit_ >= 0 && written_ + count > limit_) return MakeIoResult(corelib::kIoError, 0);
    const IoResult r = inner_->Write(buffer, count);
    if (IoStatus(r) >= 0) written_ += IoCount(r);
    return r;
  }
  // Writes go through Write, so that the limit sees every byte.
  uint8_t* GetWriteBuffer(int64_t, uint32_t) override { return nullptr; }
  int32_t SetNewSize(int64_t size) override { return inner_->SetNewSize(size); }
  uint32_t GetType() override { return inner_->GetType(); }

 private:
  DSIO* inner_;
  int64_t limit_;
  int64_t written_ = 0;
};

// What can be made to fail in one edit.
struct Failure {
  int64_t write_limit = -1;                       // writes to the copy fail past this
  corelib_test::CancellingCallback* cancel = nullptr;  // the progress callback
};

class DcxToolEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("FORMATBASE_MODULE");
    ASSERT_NE(path, nullptr);
    std::string why;
    module_ = fbhost::Module::Load(path, &why);
    ASSERT_TRUE(module_) << why;
    dcx_ = module_->Find("DCX");
    ASSERT_NE(dcx_, nullptr);
    // Three pages to edit, in a folder of their own.
    const pcxtest::DcxBook book({{9, 30, 7}, {16, 21, 9}, {1, 40, 5}});
    ASSERT_FALSE(book.bytes.empty());
    original_ = book.bytes;
    dir_ = fbtest::TempDir() + "/edit";
    fs::create_directories(dir_);
    file_ = dir_ + "/book.dcx";
    fbtest::WriteFileBytes(file_, original_);
    // The pages an insert adds: the book's own, read back through the host.
    fbhost::Error error;
    auto doc = fbhost::Document::OpenFile(*module_, file_, {}, &error);
    ASSERT_TRUE(doc) << error.message;
    ASSERT_GE(doc->ReadAllPages(&inserted_, nullptr, &error), 0) << error.message;
    inserted_.resize(2);
    for (auto& p : inserted_) {
      std::vector<std::string> log;
      ASSERT_GE(fbhost::CarryOutReadRequests(p->info, &p->requests, true, &log), 0);
    }
  }

  // Runs an edit as the dcx command does, on a copy; the edit's status.
  int32_t Edit(const std::string& action, const Failure& f) {
    std::string error;
    return fbhost::EditFile(
        file_, false,
        [&](DSIO& copy) {
          LimitedWrites stream(&copy, f.write_limit);
          if (action == "insert") {
            fbhost::WriteJob job;
            for (const auto& p : inserted_) job.pages.push_back(&p->info);
            job.callback = f.cancel;
            return fbhost::InsertPages({&dcx_->info(), &dcx_->functions()}, job, 1, &stream).status;
          }
          if (action == "delete") return fbhost::DeletePages(*dcx_, stream, 0, 2, f.cancel);
          return fbhost::MovePages(*dcx_, stream, 0, 1, 3);
        },
        &error);
  }

  // After a failed edit: the file as it was, and nothing else in its folder.
  void ExpectUntouched(const std::string& what) {
    EXPECT_EQ(fbtest::ReadFileBytes(file_), original_) << what;
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename(), "book.dcx") << what << ": a copy left behind";
  }
  // After an edit that completed: the file changed; the next edit starts
  // again from the book.
  void ExpectEditedAndRestore(const std::string& what) {
    EXPECT_NE(fbtest::ReadFileBytes(file_), original_) << what;
    fbtest::WriteFileBytes(file_, original_);
  }

  std::unique_ptr<fbhost::Module> module_;
  const fbhost::Format* dcx_ = nullptr;
  Bytes original_;
  std::string dir_, file_;
  std::vector<std::unique_ptr<fbhost::Page>> inserted_;
};

const char* const kActions[] = {"insert", "delete", "move"};

TEST_F(DcxToolEdit, WritesToTheCopyFailingAtEveryByte) {
  for (const char* action : kActions) {
    int64_t limit = 0;
    for (;; ++limit) {
      ASSERT_LT(limit, 1 << 20) << action << " never completes";
      Failure f;
      f.write_limit = limit;
      const int32_t st = Edit(action, f);
      const std::string what = std::string(action) + ", writes fail after " + std::to_string(limit);
      if (st >= 0) {
        ExpectEditedAndRestore(what);
        break;
      }
      EXPECT_EQ(static_cast<uint32_t>(st), static_cast<uint32_t>(corelib::kIoError)) << what;
      ExpectUntouched(what);
    }
    EXPECT_GT(limit, 0) << action << " wrote nothing";
  }
}

TEST_F(DcxToolEdit, CancelledAtEveryTick) {
  // Moving pages takes no progress callback.
  for (const char* action : {"insert", "delete"}) {
    for (long tick = 1;; ++tick) {
      ASSERT_LT(tick, 100000) << action << " never completes";
      corelib_test::CancellingCallback cancel(tick);
      Failure f;
      f.cancel = &cancel;
      const int32_t st = Edit(action, f);
      const std::string what = std::string(action) + ", cancelled at tick " + std::to_string(tick);
      if (st >= 0) {
        // Once the format has moved data it completes whatever the callback
        // answers; a later cancel is not seen.
        ExpectEditedAndRestore(what);
        if (cancel.ticks < tick) break;
        continue;
      }
      ExpectUntouched(what);
    }
  }
}

TEST_F(DcxToolEdit, EveryAllocationFailing) {
  for (const char* action : kActions) {
    const long before = corelib_test::OutstandingAllocations();
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 100000) << action << ": allocations never end";
      corelib_test::FailAllocationAt(n);
      const int32_t st = Edit(action, Failure{});
      const bool reached = corelib_test::AllocationFailureReached();
      corelib_test::FailAllocationAt(0);
      const std::string what = std::string(action) + ", allocation " + std::to_string(n) + " failing";
      EXPECT_EQ(corelib_test::OutstandingAllocations(), before) << what;
      if (st >= 0) {
        ExpectEditedAndRestore(what);
        if (!reached) break;
        continue;
      }
      ExpectUntouched(what);
    }
  }
}

// The command itself, on an edit the format refuses: an error, and the file
// as it was.
TEST_F(DcxToolEdit, TheCommandLeavesTheFileWhenTheEditFails) {
  const std::string tool = fs::path(std::getenv("FORMATBASE_MODULE")).parent_path().string() +
                           "/../bin/formatbase";
  for (const std::string& args : {"delete " + fbtest::ShellQuote(file_) + " 7 1",
                                 "move " + fbtest::ShellQuote(file_) + " 0 1 9",
                                 "insert " + fbtest::ShellQuote(file_) + " 9 " + fbtest::ShellQuote(file_)}) {
    const int code = std::system((fbtest::ShellQuote(tool) + " -q dcx " + args + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 1) << args << ": " << code;
    ExpectUntouched(args);
  }
}

}  // namespace
