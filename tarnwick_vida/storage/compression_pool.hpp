// Level-9 deflate is the dominant cost of writing the store, so chunks are
// compressed on a small pool of threads, each with its own compressor, while
// the calling thread goes on converting records. HDF5 is never called here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnwick_vida/storage/deflate.hpp"

namespace tarnwick_vida::storage {

/// Where a test makes the pool fail as the system can: each hook, when set,
/// runs just before the step it names and may throw what that step throws.
struct CompressionPoolFaults {
  std::function<void(unsigned worker)> make_compressor;  // the compressor's allocation
  std::function<void(unsigned worker)> start_thread;     // std::thread's start (std::system_error)
  std::function<void()> queue_task;                      // the task queue's allocation
};

/// Worker threads that each own one zlib compressor.
class CompressionPool {
 public:
  static constexpr int kLevel = 9;

  /// Starts `threads` workers (at least one). A compressor that cannot be made
  /// throws OutOfMemory and a thread that cannot start throws
  /// std::runtime_error, both with every thread started so far stopped.
  explicit CompressionPool(unsigned threads, CompressionPoolFaults faults = {});
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;
  ~CompressionPool();

  /// The process-wide pool, started on first use with one thread per usable core.
  static CompressionPool& shared();

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

  /// Runs `task` on a worker with that worker's compressor. The task must
  /// not throw. When queueing fails, the task is not run and the error passes.
  void post(std::function<void(ZlibCompressor&)> task);

 private:
  void run(ZlibCompressor& compressor);
  void stop_workers() noexcept;

  CompressionPoolFaults faults_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(ZlibCompressor&)>> tasks_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<ZlibCompressor>> compressors_;
  std::vector<std::thread> workers_;
};

/// The chunks of one write, compressed on the pool and handed back in order.
/// At most a few raw chunks wait at a time, so memory stays bounded when the
/// producer is faster than the compressors.
class CompressionBatch {
 public:
  /// `max_waiting` raw chunks may wait at once; by default a few per thread.
  explicit CompressionBatch(CompressionPool& pool, std::size_t max_waiting = 0);
  CompressionBatch(const CompressionBatch&) = delete;
  CompressionBatch& operator=(const CompressionBatch&) = delete;
  /// Waits for the chunks still being compressed: they write into this batch.
  ~CompressionBatch();

  /// Queues one raw chunk; blocks while too many are waiting. When queueing
  /// fails (OutOfMemory) the batch is as before the call: it can take more
  /// chunks, finish, or be destroyed.
  void submit(std::vector<std::uint8_t> raw);
  /// Waits for the oldest chunk not yet taken and returns it, so a writer can
  /// store the first chunks while later ones are still being compressed.
  /// Throws what compressing any chunk threw; the batch is then spent.
  std::vector<std::uint8_t> next();
  /// Chunks submitted and not yet taken by next().
  std::size_t remaining() const { return results_.size() - taken_; }
  /// Waits for every chunk; returns those not yet taken, in submission order.
  std::vector<std::vector<std::uint8_t>> finish();

 private:
  struct State;
  void wait_idle();
  void undo_submit(bool counted) noexcept;

  CompressionPool& pool_;
  std::shared_ptr<State> state_;
  // Guarded by state_->mutex: the tasks fill them.
  std::vector<std::vector<std::uint8_t>> results_;
  std::vector<char> ready_;
  std::size_t taken_ = 0;
  std::size_t limit_;
};

}  // namespace tarnwick_vida::storage
