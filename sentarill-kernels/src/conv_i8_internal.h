#pragma once

namespace sentarill::kernels {

// Runs the quad scheme with its narrowest blocks (4 channels × 16 pixels, gathered per tile)
// instead of the wider blocks and the direct kernels while it lives, so tests can compare
// those with them. Not for use while kernels run on other threads.
class ScopedNarrowQuadBlocks {
 public:
  ScopedNarrowQuadBlocks();
  ~ScopedNarrowQuadBlocks();
  ScopedNarrowQuadBlocks(const ScopedNarrowQuadBlocks&) = delete;
  ScopedNarrowQuadBlocks& operator=(const ScopedNarrowQuadBlocks&) = delete;

 private:
  bool previous_;
};

}  // namespace sentarill::kernels
