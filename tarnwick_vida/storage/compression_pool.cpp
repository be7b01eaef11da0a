#include "tarnwick_vida/storage/compression_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::storage {

namespace {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A forked child has none of the parent's threads, so it must start a pool of
// its own. The parent's pool object is abandoned in the child, never destroyed:
// its mutexes may have been held at the moment of the fork.
CompressionPool* g_shared_pool = nullptr;
std::mutex* g_shared_mutex = new std::mutex;

void forget_pool_in_child() {
  g_shared_pool = nullptr;
  g_shared_mutex = new std::mutex;
}

}  // namespace

CompressionPool::CompressionPool(unsigned threads, CompressionPoolFaults faults)
    : faults_(std::move(faults)) {
  threads = std::max(1u, threads);
  const auto which = [threads](unsigned i) {
    return std::to_string(i + 1) + " of " + std::to_string(threads);
  };
  // Compressors are made here, on the caller's thread: a failure in a worker
  // would have no caller to go to.
  compressors_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      if (faults_.make_compressor) faults_.make_compressor(i);
      compressors_.push_back(std::make_unique<ZlibCompressor>(kLevel));
    } catch (const std::bad_alloc&) {
      throw OutOfMemory("cannot allocate the deflate compressor of compression thread " + which(i));
    }
  }
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      if (faults_.start_thread) faults_.start_thread(i);
      ZlibCompressor* compressor = compressors_[i].get();
      workers_.emplace_back([this, compressor] { run(*compressor); });
    } catch (const std::system_error& error) {
      // Threads left joinable in a vector being destroyed would end the process.
      stop_workers();
      throw std::runtime_error("cannot start compression thread " + which(i) + ": " + error.code().message());
    } catch (...) {
      stop_workers();
      throw;
    }
  }
}

CompressionPool::~CompressionPool() { stop_workers(); }

void CompressionPool::stop_workers() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

CompressionPool& CompressionPool::shared() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
    return true;
  }();
  (void)registered;
  std::lock_guard<std::mutex> lock(*g_shared_mutex);
  // Never destroyed: worker threads must not be joined during process exit.
  if (g_shared_pool == nullptr) g_shared_pool = new CompressionPool(usable_cores());
  return *g_shared_pool;
}

void CompressionPool::post(std::function<void(ZlibCompressor&)> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.queue_task) faults_.queue_task();
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CompressionPool::run(ZlibCompressor& compressor) {
  for (;;) {
    std::function<void(ZlibCompressor&)> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(compressor);
  }
}

struct CompressionBatch::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  std::exception_ptr error;
};

CompressionBatch::CompressionBatch(CompressionPool& pool, std::size_t max_waiting)
    : pool_(pool),
      state_(std::make_shared<State>()),
      limit_(max_waiting != 0 ? max_waiting : 2 * static_cast<std::size_t>(pool.threads()) + 2) {}

CompressionBatch::~CompressionBatch() { wait_idle(); }

void CompressionBatch::submit(std::vector<std::uint8_t> raw) {
  const std::size_t size = raw.size();
  bool counted = false;
  try {
    std::size_t index = 0;
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->changed.wait(lock, [this] { return state_->in_flight < limit_; });
      // Under the lock: finished tasks write into results_ under it too, and
      // this may reallocate the vector. Counted only once the slot exists.
      results_.emplace_back();
      ready_.push_back(0);
      index = results_.size() - 1;
      ++state_->in_flight;
      counted = true;
    }
    std::shared_ptr<State> state = state_;
    auto* results = &results_;
    auto* ready = &ready_;
    std::function<void(ZlibCompressor&)> task = [state, results, ready, index,
                                                 data = std::move(raw)](ZlibCompressor& compressor) mutable {
      std::vector<std::uint8_t> compressed;
      std::exception_ptr error;
      try {
        compressed = compressor.compress(data.data(), data.size());
      } catch (...) {
        error = std::current_exception();
      }
      std::vector<std::uint8_t>().swap(data);
      std::lock_guard<std::mutex> lock(state->mutex);
      if (error) {
        if (!state->error) state->error = error;
      } else {
        (*results)[index] = std::move(compressed);
        (*ready)[index] = 1;
      }
      --state->in_flight;
      state->changed.notify_all();
    };
    pool_.post(std::move(task));
  } catch (const std::bad_alloc&) {
    undo_submit(counted);
    throw OutOfMemory("cannot queue a chunk of " + std::to_string(size) + " bytes for compression");
  } catch (...) {
    undo_submit(counted);
    throw;
  }
}

void CompressionBatch::undo_submit(bool counted) noexcept {
  if (!counted) return;
  // No task will ever count this chunk down: without this the destructor
  // would wait for it forever. Only the submitting thread appends, so its
  // slot is still the last one.
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    --state_->in_flight;
    results_.pop_back();
    ready_.pop_back();
  }
  state_->changed.notify_all();
}

void CompressionBatch::wait_idle() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->in_flight == 0; });
}

std::vector<std::uint8_t> CompressionBatch::next() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (taken_ >= results_.size()) throw std::logic_error("no chunk left to take from the compression batch");
  state_->changed.wait(lock, [this] { return ready_[taken_] != 0 || state_->error != nullptr; });
  if (state_->error) std::rethrow_exception(state_->error);
  return std::move(results_[taken_++]);
}

std::vector<std::vector<std::uint8_t>> CompressionBatch::finish() {
  wait_idle();
  if (state_->error) std::rethrow_exception(state_->error);
  std::vector<std::vector<std::uint8_t>> rest(std::make_move_iterator(results_.begin() + taken_),
                                              std::make_move_iterator(results_.end()));
  taken_ = results_.size();
  return rest;
}

}  // namespace tarnwick_vida::storage
