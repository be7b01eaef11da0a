// The compression pool when the system refuses it memory or threads: each
// failure is an error of the caller's, never a hang or an abort, and the pool
// goes on working afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tarnwick_vida/storage/compression_pool.hpp"
#include "tarnwick_vida/storage/deflate.hpp"
#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::storage {
namespace {

// Each byte is the seed plus its index divided by 16, so the data runs in steps of 16 equal bytes
// and compresses well. For example, with seed 2, byte 40 is 2 + 40/16 = 4. Different seeds give
// different chunks, so a chunk handed back out of order fails the comparison.
std::vector<std::uint8_t> chunk(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i / 16);
  return data;
}

// Decompresses into a buffer of exactly the expected size, so a chunk of another length does not
// compare equal.
std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& stream, std::size_t size) {
  std::vector<std::uint8_t> back(size);
  ZlibDecompressor().decompress(stream, back.data(), back.size());
  return back;
}

/// Chunks 0..count-1 compress on `pool` and come back in order.
void expect_pool_works(CompressionPool& pool, std::uint8_t count) {
  CompressionBatch batch(pool);
  for (std::uint8_t i = 0; i < count; ++i) batch.submit(chunk(4096, i));
  const auto compressed = batch.finish();
  ASSERT_EQ(compressed.size(), count);
  for (std::uint8_t i = 0; i < count; ++i) EXPECT_EQ(inflate(compressed[i], 4096), chunk(4096, i));
}

TEST(CompressionBatch, NextHandsChunksBackInOrderAndFinishTheRest) {
  CompressionPool pool(2);
  CompressionBatch batch(pool, 16);
  // Large and small chunks alternate, so later ones often finish first.
  const auto size = [](std::uint8_t i) -> std::size_t { return i % 2 == 0 ? 65536 : 512; };
  // Even indices give 65536 bytes and odd ones 512, so the seven chunks alternate between large
  // and small.
  for (std::uint8_t i = 0; i < 7; ++i) batch.submit(chunk(size(i), i));
  EXPECT_EQ(batch.remaining(), 7u);
  // Each call to next returns the oldest chunk not yet handed back, here chunks 0 to 3, which
  // leaves three for finish.
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(inflate(batch.next(), size(i)), chunk(size(i), i));
  EXPECT_EQ(batch.remaining(), 3u);
  const auto rest = batch.finish();
  ASSERT_EQ(rest.size(), 3u);
  for (std::uint8_t i = 4; i < 7; ++i) EXPECT_EQ(inflate(rest[i - 4], size(i)), chunk(size(i), i));
  EXPECT_EQ(batch.remaining(), 0u);
  // Once finish has drained the batch, a further next has nothing to return and must throw.
  EXPECT_THROW(batch.next(), std::logic_error);
}

TEST(CompressionPoolFailures, AFailedSubmitRaisesAndLeavesTheBatchAndPoolUsable) {
  // Queueing fails for the third and fifth chunks; the batch is destroyed
  // both after finishing and without finishing (the destructor once waited
  // forever for the chunk whose task never existed).
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "destroyed unfinished");
    // Counts every call of the hook, failed ones included, across the whole batch.
    int queued = 0;
    CompressionPoolFaults faults;
    faults.queue_task = [&queued] {
      ++queued;
      if (queued == 3 || queued == 5) throw std::bad_alloc();
    };
    CompressionPool pool(2, faults);
    {
      CompressionBatch batch(pool, 2);
      std::vector<std::uint8_t> kept;
      for (std::uint8_t i = 0; i < 6; ++i) {
        // Predicts which hook call this submit makes. Chunk 2 is attempt 3 and chunk 4 is attempt
        // 5, and both fail, so kept ends as {0, 1, 3, 5}.
        const int attempt = queued + 1;
        if (attempt == 3 || attempt == 5) {
          try {
            batch.submit(chunk(4096, i));
            ADD_FAILURE() << "chunk " << int(i) << " was queued";
          } catch (const OutOfMemory& error) {
            EXPECT_STREQ(error.what(), "cannot queue a chunk of 4096 bytes for compression");
          }
        } else {
          batch.submit(chunk(4096, i));
          kept.push_back(i);
        }
      }
      if (finish) {
        const auto compressed = batch.finish();
        // Finish returns only the chunks whose queueing succeeded, still in submission order.
        ASSERT_EQ(compressed.size(), kept.size());
        for (std::size_t k = 0; k < kept.size(); ++k) {
          EXPECT_EQ(inflate(compressed[k], 4096), chunk(4096, kept[k])) << "chunk " << int(kept[k]);
        }
      }
    }
    // Runs after the batch is gone, so the test reaches it only if the destructor returned, and it
    // then checks that the pool still compresses.
    expect_pool_works(pool, 5);
  }
}

TEST(CompressionPoolFailures, AThreadThatCannotStartIsAnErrorNotAnAbort) {
  // Worker indices are zero-based but the message counts from one: worker 0 is thread 1 of 4, and
  // worker 2 is thread 3 of 4.
  for (unsigned failing : {0u, 2u}) {
    SCOPED_TRACE(failing);
    CompressionPoolFaults faults;
    faults.start_thread = [failing](unsigned worker) {
      // Simulates thread creation refusing with EAGAIN, as a thread library reports when it is out
      // of resources.
      if (worker == failing) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    };
    try {
      CompressionPool pool(4, faults);
      FAIL() << "the pool started";
    } catch (const std::runtime_error& error) {
      const std::string expected = "cannot start compression thread " + std::to_string(failing + 1) +
                                   " of 4: " + std::generic_category().message(EAGAIN);
      EXPECT_EQ(error.what(), expected);
    }
  }
  // A pool built after the failed constructions still starts and compresses.
  CompressionPool pool(2);
  expect_pool_works(pool, 3);
}

TEST(CompressionPoolFailures, ACompressorThatCannotBeMadeIsAnErrorOfTheCaller) {
  CompressionPoolFaults faults;
  // Worker 1, the second thread, fails to allocate its compressor. The bad_alloc must reach the
  // caller as OutOfMemory, naming thread 2 of 3.
  faults.make_compressor = [](unsigned worker) {
    if (worker == 1) throw std::bad_alloc();
  };
  try {
    CompressionPool pool(3, faults);
    FAIL() << "the pool started";
  } catch (const OutOfMemory& error) {
    EXPECT_STREQ(error.what(), "cannot allocate the deflate compressor of compression thread 2 of 3");
  }
  CompressionPool pool(3);
  expect_pool_works(pool, 4);
}

}  // namespace
}  // namespace tarnwick_vida::storage
