/*
 * Wraps libdeflate's compressor and decompressor in owning classes that make and check zlib
 * streams. Each constructor throws std::bad_alloc when libdeflate cannot allocate its state, and
 * each destructor frees that state.
 */
#include "tarnwick_vida/storage/deflate.hpp"

#include <libdeflate.h>

#include <new>
#include <string>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::storage {

ZlibCompressor::ZlibCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {
  if (compressor_ == nullptr) throw std::bad_alloc();
}

ZlibCompressor::~ZlibCompressor() { libdeflate_free_compressor(compressor_); }

std::vector<std::uint8_t> ZlibCompressor::compress(const std::uint8_t* data, std::size_t size) {
  // The buffer is sized to libdeflate's worst-case bound for this input, so a zero return means
  // failure, not a buffer that was too small.
  std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor_, size));
  const std::size_t written = libdeflate_zlib_compress(compressor_, data, size, out.data(), out.size());
  if (written == 0) throw std::runtime_error("deflate failed to fit its own bound");
  out.resize(written);
  // Gives back the unused part of the bound, so the returned chunk holds only its stream.
  out.shrink_to_fit();
  return out;
}

ZlibDecompressor::ZlibDecompressor() : decompressor_(libdeflate_alloc_decompressor()) {
  if (decompressor_ == nullptr) throw std::bad_alloc();
}

ZlibDecompressor::~ZlibDecompressor() { libdeflate_free_decompressor(decompressor_); }

void ZlibDecompressor::decompress(const std::vector<std::uint8_t>& stream, std::uint8_t* out,
                                  std::size_t expected_size) {
  std::size_t produced = 0;
  const libdeflate_result result =
      libdeflate_zlib_decompress(decompressor_, stream.data(), stream.size(), out, expected_size, &produced);
  // A stream that inflates cleanly but to a different length is also rejected, so a truncated or
  // padded chunk does not pass.
  if (result != LIBDEFLATE_SUCCESS || produced != expected_size) {
    throw CorruptFile("a stored chunk does not inflate to its size (" + std::to_string(stream.size()) +
                      " bytes stored)");
  }
}

}  // namespace tarnwick_vida::storage
