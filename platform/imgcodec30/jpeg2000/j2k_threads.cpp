// The process's JPEG 2000 thread setting, and what a session hands the
// library from it.
#include <openjpeg.h>

#include <atomic>

#include "platform/imgcodec30/jpeg2000/j2k_session.h"
#include "platform/imgcodec30/jpeg2000_threads.h"

namespace {

std::atomic<uint32_t> g_threads{0};

// Work units per worker thread: about 10 ms of the library's work on one
// core (it decodes some 6 MB of a lossless file a second and encodes some
// 11 M samples), against the half millisecond or more it takes to start a
// thread and wait for it to be ready on a busy machine.
constexpr uint64_t kWorkPerThread = 16 * 1024;

}  // namespace

void JPEG2000_SetThreads(uint32_t threads) {
  g_threads.store(threads > kJ2kMaxThreads ? kJ2kMaxThreads : threads, std::memory_order_relaxed);
}

uint32_t JPEG2000_GetThreads() { return g_threads.load(std::memory_order_relaxed); }

bool JPEG2000_HasThreads() { return opj_has_thread_support() != 0; }

namespace j2k {

void Session::UseThreads(uint64_t work) {
  const uint64_t worth = work / kWorkPerThread;
  const uint32_t allowed = JPEG2000_GetThreads();
  const uint32_t threads = worth < allowed ? static_cast<uint32_t>(worth) : allowed;
  // 0 also stops the workers the library starts by itself when the
  // environment asks for them (OPJ_NUM_THREADS, read as the codec is made):
  // the host decides, nobody else. The library refuses any count when it
  // has no threads, and falls back to none when it cannot start them.
  (void)opj_codec_set_threads(codec, threads < 2 ? 0 : static_cast<int>(threads));
}

}  // namespace j2k
