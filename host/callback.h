// Progress reporting of the host runtime library.
#pragma once
#include <cstdint>

class DCallback {
 public:
  virtual ~DCallback() = default;
  // total is the number of Tick units to come; a and b describe the work
  // (the formats pass width/height or a pass count) and are informative only.
  virtual void Start(int64_t total, int64_t a, int64_t b = 0) = 0;
  // Returns 0 when the user cancels.
  virtual int Tick(int64_t n) = 0;
  virtual void Finish() = 0;
};
