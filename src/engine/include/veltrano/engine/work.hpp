// Cancellation of outdated renders and the engine's worker pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "veltrano/engine/error.hpp"

namespace veltrano::engine {

// A render is superseded once the shared counter no longer equals its request id.
struct CancelToken {
  std::shared_ptr<const std::atomic<std::uint64_t>> counter;
  std::uint64_t request_id = 0;
};

Result<void> is_superseded(const CancelToken& token);

// Raised (as an abnormal end, not an EngineError) when the pool's threads
// cannot be created; the next render tries again.
struct RenderPoolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string render_thread_name(std::size_t index);

// Number of pool threads: the available parallelism capped at 8, 1 when unknown.
std::size_t render_pool_thread_count();

// Builds the process-wide pool on the first call; throws RenderPoolError when
// building fails, and builds again on a later call.
void render_pool_once_init();

// True on a thread of the pool.
bool on_render_pool_thread();

// Runs `work` on a pool thread while the caller waits; at once when the caller
// already is a pool thread.
void run_on_render_pool(const std::function<void()>& work);

// Work handed to the pool while the caller goes on with its own; wait() and
// the destructor return once every piece handed over has run. On a pool
// thread each piece runs at once, so no pool thread ever waits for the queue.
class RenderPoolBatch {
 public:
  RenderPoolBatch();
  ~RenderPoolBatch();
  RenderPoolBatch(const RenderPoolBatch&) = delete;
  RenderPoolBatch& operator=(const RenderPoolBatch&) = delete;

  void post(std::function<void()> work);
  // Rethrows the first exception a piece raised.
  void wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs body(row) for every row in 0..count on the pool. Each row first asks
// the token; the first failing row ends the loop and its error is returned.
Result<void> parallel_rows(std::uint32_t count, const CancelToken& token,
                           const std::function<Result<void>(std::uint32_t)>& body);

// Pixels per task of a pointwise pass on the pool: large enough that a band
// costs far more than handing it over, small enough that every thread gets many.
inline constexpr std::size_t pixel_band_size = std::size_t{1} << 16;

// Runs body(first, count) for consecutive bands of pixel_band_size pixels
// (the last one shorter) covering 0..pixels on the pool; nothing supersedes it.
void parallel_pixel_bands(std::size_t pixels,
                          const std::function<void(std::size_t first, std::size_t count)>& body);

}  // namespace veltrano::engine
