// compression_floor: what the hardware allows for storing a set of records.
//
// Compresses the same record bytes the store writes, in the same chunks, with
// no HDF5 and no conversion: libdeflate level 9 on one core and on all cores,
// and zlib level 9 on one core for reference. Every chunk is compressed at its
// full size, zero-padded past the last record, because HDF5 stores edge chunks
// that way. Output is one JSON object on stdout, read by bench/run.py.
//
// Usage: compression_floor RECORDS SEGMENTS [THREADS]
//   RECORDS   raw little-endian records, segments one after another
//   SEGMENTS  text, one line per dataset: "offset records record_size chunk_records";
//             chunks never cross a segment's end
//   THREADS   threads of the all-core run (default: the hardware's count)
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Chunk {
  const std::uint8_t* bytes;
  std::size_t size;  // a full chunk, padded
};

struct Output {
  std::vector<std::uint8_t> buffer;
  std::size_t size = 0;
};

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Compresses chunks[i] for every i taken from `next`, one compressor per thread
/// since a libdeflate compressor must not be shared.
void libdeflate_worker(const std::vector<Chunk>& chunks, std::vector<Output>& outputs,
                       std::atomic<std::size_t>& next) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
  if (compressor == nullptr) throw std::runtime_error("libdeflate_alloc_compressor failed");
  for (std::size_t i = next++; i < chunks.size(); i = next++) {
    Output& out = outputs[i];
    out.size = libdeflate_zlib_compress(compressor, chunks[i].bytes, chunks[i].size, out.buffer.data(),
                                        out.buffer.size());
    if (out.size == 0) std::abort();  // the buffer is the compressor's own bound
  }
  libdeflate_free_compressor(compressor);
}

double run_libdeflate(const std::vector<Chunk>& chunks, std::vector<Output>& outputs, unsigned threads) {
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  if (threads <= 1) {
    libdeflate_worker(chunks, outputs, next);
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] { libdeflate_worker(chunks, outputs, next); });
    for (std::thread& thread : pool) thread.join();
  }
  return seconds_since(start);
}

double run_zlib(const std::vector<Chunk>& chunks, std::vector<Output>& outputs) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    uLongf size = static_cast<uLongf>(outputs[i].buffer.size());
    if (compress2(outputs[i].buffer.data(), &size, chunks[i].bytes, static_cast<uLong>(chunks[i].size), 9) !=
        Z_OK) {
      throw std::runtime_error("zlib compress2 failed");
    }
    outputs[i].size = size;
  }
  return seconds_since(start);
}

std::size_t total(const std::vector<Output>& outputs) {
  std::size_t sum = 0;
  for (const Output& out : outputs) sum += out.size;
  return sum;
}

/// Inflates every chunk back and compares it, so a figure never stands for
/// output that would not read back.
void verify(const std::vector<Chunk>& chunks, const std::vector<Output>& outputs, const char* what) {
  std::vector<std::uint8_t> back;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    back.resize(chunks[i].size);
    uLongf size = static_cast<uLongf>(back.size());
    if (uncompress(back.data(), &size, outputs[i].buffer.data(), static_cast<uLong>(outputs[i].size)) !=
            Z_OK ||
        size != chunks[i].size || std::memcmp(back.data(), chunks[i].bytes, size) != 0) {
      throw std::runtime_error(std::string(what) + " output of chunk " + std::to_string(i) +
                               " does not read back");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 3 || argc > 4) {
      std::cerr << "usage: compression_floor RECORDS SEGMENTS [THREADS]\n";
      return 2;
    }
    const std::vector<std::uint8_t> records = read_file(argv[1]);
    unsigned threads =
        argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;

    // Full chunks point into the records; padded edge chunks live in `edges`.
    std::vector<Chunk> chunks;
    std::vector<std::vector<std::uint8_t>> edges;
    std::uint64_t record_count = 0;
    std::ifstream segments(argv[2]);
    if (!segments) throw std::runtime_error(std::string("cannot open ") + argv[2]);
    std::uint64_t offset, count, record_size, chunk_records;
    std::size_t segment_count = 0;
    while (segments >> offset >> count >> record_size >> chunk_records) {
      if (record_size == 0 || chunk_records == 0 || offset + count * record_size > records.size()) {
        throw std::runtime_error("a segment lies outside the records");
      }
      ++segment_count;
      record_count += count;
      const std::size_t chunk_bytes = chunk_records * record_size;
      for (std::uint64_t first = 0; first < count; first += chunk_records) {
        const std::uint8_t* start = records.data() + offset + first * record_size;
        const std::uint64_t rows = std::min(chunk_records, count - first);
        if (rows == chunk_records) {
          chunks.push_back({start, chunk_bytes});
        } else {
          edges.emplace_back(chunk_bytes, 0);
          std::memcpy(edges.back().data(), start, rows * record_size);
        }
      }
    }
    for (const auto& edge : edges) chunks.push_back({edge.data(), edge.size()});
    if (chunks.empty()) throw std::runtime_error("no records to compress");

    std::size_t padded = 0;
    std::vector<Output> outputs(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      padded += chunks[i].size;
      // Both encoders' worst case, so neither can run out of room.
      const std::size_t bound = std::max<std::size_t>(compressBound(static_cast<uLong>(chunks[i].size)),
                                                      chunks[i].size + chunks[i].size / 8 + 1024);
      outputs[i].buffer.assign(bound, 0);  // touched now, not inside a timed run
    }

    const double libdeflate_one = run_libdeflate(chunks, outputs, 1);
    const std::size_t libdeflate_one_size = total(outputs);
    const double libdeflate_all = run_libdeflate(chunks, outputs, threads);
    const std::size_t libdeflate_size = total(outputs);
    verify(chunks, outputs, "libdeflate");
    const double zlib_one = run_zlib(chunks, outputs);
    const std::size_t zlib_size = total(outputs);
    verify(chunks, outputs, "zlib");
    if (libdeflate_one_size != libdeflate_size)
      throw std::runtime_error("libdeflate sizes differ between runs");

    std::printf(
        "{\"segments\": %zu, \"records\": %llu, \"raw_bytes\": %zu, \"padded_bytes\": %zu, \"chunks\": %zu, "
        "\"threads\": %u, \"libdeflate9_one_core_s\": %.6f, \"libdeflate9_all_cores_s\": %.6f, "
        "\"zlib9_one_core_s\": %.6f, \"libdeflate9_bytes\": %zu, \"zlib9_bytes\": %zu}\n",
        segment_count, static_cast<unsigned long long>(record_count), records.size(), padded, chunks.size(),
        threads, libdeflate_one, libdeflate_all, zlib_one, libdeflate_size, zlib_size);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "compression_floor: " << error.what() << "\n";
    return 1;
  }
}
