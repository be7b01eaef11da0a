// zlib-format deflate streams, the form HDF5's deflate filter decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace tarnwick_vida::storage {

/// One libdeflate compressor. Not shareable between threads.
class ZlibCompressor {
 public:
  explicit ZlibCompressor(int level);
  ZlibCompressor(const ZlibCompressor&) = delete;
  ZlibCompressor& operator=(const ZlibCompressor&) = delete;
  ~ZlibCompressor();

  /// Compresses `size` bytes into a zlib stream (header, deflate data, Adler-32).
  std::vector<std::uint8_t> compress(const std::uint8_t* data, std::size_t size);

 private:
  libdeflate_compressor* compressor_;
};

/// One libdeflate decompressor. Not shareable between threads.
class ZlibDecompressor {
 public:
  ZlibDecompressor();
  ZlibDecompressor(const ZlibDecompressor&) = delete;
  ZlibDecompressor& operator=(const ZlibDecompressor&) = delete;
  ~ZlibDecompressor();

  /// Inflates a zlib stream that must expand to exactly `expected_size` bytes.
  void decompress(const std::vector<std::uint8_t>& stream, std::uint8_t* out, std::size_t expected_size);

 private:
  libdeflate_decompressor* decompressor_;
};

}  // namespace tarnwick_vida::storage
