/*
 * Checks the zlib compressor and decompressor on their own, then the compression pool with them.
 * Streams of several sizes must round-trip and carry a valid zlib header. A wrong expected size or
 * a damaged stream must throw CorruptFile. A batch on a three-thread pool must return its chunks
 * in submission order.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tarnwick_vida/storage/compression_pool.hpp"
#include "tarnwick_vida/storage/deflate.hpp"
#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::storage {
namespace {

// The state advances once per byte. Every seventh byte takes bits of the state, and the others are
// i/64, so the data mixes long runs with scattered noise.
std::vector<std::uint8_t> sample(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> data(size);
  unsigned state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<std::uint8_t>((i % 7 == 0) ? (state >> 16) : i / 64);
  }
  return data;
}

TEST(Deflate, ZlibStreamRoundTripsAndCarriesZlibHeader) {
  ZlibCompressor compressor(9);
  ZlibDecompressor decompressor;
  // Size 0 is included: even empty input must yield a stream with a header and a checksum.
  for (std::size_t size : {0u, 1u, 4096u, 65536u}) {
    SCOPED_TRACE(size);
    const auto data = sample(size, 7);
    const auto stream = compressor.compress(data.data(), data.size());
    ASSERT_GE(stream.size(), 6u);  // 2-byte header and Adler-32 around the deflate data
    EXPECT_EQ(stream[0] & 0x0f, 8) << "deflate method";
    // The zlib format requires the first two bytes, read as a big-endian number, to be a multiple
    // of 31.
    EXPECT_EQ(((stream[0] << 8) | stream[1]) % 31, 0) << "zlib header check bits";
    std::vector<std::uint8_t> back(size);
    decompressor.decompress(stream, back.data(), back.size());
    EXPECT_EQ(back, data);
  }
}

TEST(Deflate, WrongSizeOrDamagedStreamIsCorruptFile) {
  ZlibCompressor compressor(9);
  ZlibDecompressor decompressor;
  const auto data = sample(1000, 3);
  auto stream = compressor.compress(data.data(), data.size());
  std::vector<std::uint8_t> out(2000);
  // Asking for 999 bytes from a 1000-byte stream must fail rather than silently truncate.
  EXPECT_THROW(decompressor.decompress(stream, out.data(), 999), CorruptFile);
  stream[stream.size() / 2] ^= 0xff;
  // The last byte belongs to the Adler-32 trailer, so the stream fails its check even if the
  // changed middle still inflates.
  stream.back() ^= 0xff;
  EXPECT_THROW(decompressor.decompress(stream, out.data(), 1000), CorruptFile);
}

TEST(CompressionPool, BatchReturnsChunksInSubmissionOrder) {
  CompressionPool pool(3);
  CompressionBatch batch(pool);
  std::vector<std::vector<std::uint8_t>> raw;
  for (unsigned i = 0; i < 40; ++i) {
    // Each chunk has its own size and seed, so a chunk returned in the wrong place fails to
    // decompress or compare.
    raw.push_back(sample(8192 + i * 100, i));
    batch.submit(raw.back());
  }
  const auto compressed = batch.finish();
  ASSERT_EQ(compressed.size(), raw.size());
  ZlibDecompressor decompressor;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::vector<std::uint8_t> back(raw[i].size());
    decompressor.decompress(compressed[i], back.data(), back.size());
    EXPECT_EQ(back, raw[i]) << "chunk " << i;
  }
}

}  // namespace
}  // namespace tarnwick_vida::storage
