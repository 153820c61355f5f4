// How many threads the JPEG 2000 codec may use: a choice of the host for
// the whole process. The module never makes it (its view of the codec,
// host/jpeg2000.h, has no say in it); a host that never calls this gets
// the caller's thread only.
//
//   0 or 1   decoding and encoding run on the caller's thread alone. One
//            worker thread would only add the hand-over: OpenJPEG is a few
//            percent slower with one worker than with none.
//   N >= 2   the library codes code-blocks and runs the wavelet transform
//            on up to N worker threads while the caller's thread waits for
//            them: one for every 16 Ki of work (bytes of the file decoded,
//            samples encoded), fewer than 2 none. Starting and stopping
//            threads costs more than they save on a small image: a 64 x 64
//            file took twice as long to decode on 15 threads as on one.
//            Everything the codec calls back (ReadInput, SeekInput,
//            WriteOutput, SeekOutput, and so the host's streams, progress
//            and cancel) still happens on the caller's thread: the library
//            reads and writes its stream there, between the parallel parts.
//
// Decoded pixels and encoded bytes do not depend on the setting.
#pragma once
#include <cstdint>

// The most worker threads the setting allows (each holds a stack and its
// own code-block buffers); larger settings are clamped to it.
constexpr uint32_t kJ2kMaxThreads = 1024;

// Applies to every decode and encode that starts afterwards; one under way
// keeps the threads it started with.
void JPEG2000_SetThreads(uint32_t threads);
// The setting (after the clamp).
uint32_t JPEG2000_GetThreads();
// Whether the installed library can use threads at all; without them the
// setting changes nothing.
bool JPEG2000_HasThreads();
