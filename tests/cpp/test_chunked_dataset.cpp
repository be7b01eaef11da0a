// The chunk writer against HDF5's own reading path: whatever it writes
// directly must read back through the library's deflate filter.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <vector>

#include "tarnwick_vida/minbar_store/record_layouts.hpp"
#include "tarnwick_vida/storage/chunked_dataset.hpp"
#include "tarnwick_vida/storage/deflate.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "test_support.hpp"

namespace tarnwick_vida::storage {
namespace {

using minbar::equity_bar_layout;
using minbar::EquityBar;
using testing::equity_bars;

class ChunkedDatasetTest : public testing::ScratchDirectory {
 protected:
  static constexpr std::uint64_t kChunk = 100;

  void SetUp() override {
    ScratchDirectory::SetUp();
    file_ = h5::h5f_create_exclusive(path("bars.h5"));
    dataset_ = create_record_dataset(file_, "data", equity_bar_layout(), kChunk);
  }

  void append(std::uint64_t keep, const std::vector<EquityBar>& bars, const WriteStepHook& hook = {}) {
    ChunkedAppend writer(dataset_, equity_bar_layout(), keep, pool_);
    // Added in uneven pieces, as a producer would.
    std::size_t done = 0;
    std::size_t piece = 1;
    while (done < bars.size()) {
      const std::size_t take = std::min(piece, bars.size() - done);
      writer.add(bars.data() + done, take);
      done += take;
      piece = piece * 3 + 1;
    }
    writer.commit(hook);
  }

  std::vector<EquityBar> read_all() {
    std::vector<EquityBar> out(h5::h5d_get_extent(dataset_));
    read_records(dataset_, equity_bar_layout(), 0, out.size(), out.data());
    return out;
  }

  static void expect_same(const std::vector<EquityBar>& actual, const std::vector<EquityBar>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i].datetime, expected[i].datetime) << "row " << i;
      ASSERT_EQ(actual[i].close, expected[i].close) << "row " << i;
      ASSERT_EQ(actual[i].total_turnover, expected[i].total_turnover) << "row " << i;
    }
  }

  CompressionPool pool_{2};
  h5::File file_;
  h5::Dataset dataset_;
};

TEST_F(ChunkedDatasetTest, WritesFullAndEdgeChunksThatHdf5ReadsBack) {
  for (std::size_t count : {0u, 1u, 99u, 100u, 101u, 350u}) {
    SCOPED_TRACE(count);
    const auto bars = equity_bars(1, static_cast<int>(count));
    append(0, bars);
    expect_same(read_all(), bars);
  }
}

TEST_F(ChunkedDatasetTest, AppendsMergeIntoThePartlyFilledChunk) {
  std::vector<EquityBar> expected;
  int day = 0;
  for (int per_day : {30, 70, 1, 150, 99, 100}) {
    const auto bars = equity_bars(1, per_day, day++);
    append(expected.size(), bars);
    expected.insert(expected.end(), bars.begin(), bars.end());
    expect_same(read_all(), expected);
  }
  EXPECT_EQ(h5::h5d_get_extent(dataset_), 450u);
}

TEST_F(ChunkedDatasetTest, KeepShorterThanTheDatasetReplacesTheTail) {
  const auto first = equity_bars(3, 100);
  append(0, first);
  // Cut inside a chunk and write fewer rows than were cut: nothing stale may remain.
  const auto replacement = equity_bars(1, 20, 7);
  append(150, replacement);
  std::vector<EquityBar> expected(first.begin(), first.begin() + 150);
  expected.insert(expected.end(), replacement.begin(), replacement.end());
  expect_same(read_all(), expected);
  // A later append after the shrink sees the merged edge chunk, not old bytes.
  const auto more = equity_bars(1, 60, 9);
  append(expected.size(), more);
  expected.insert(expected.end(), more.begin(), more.end());
  expect_same(read_all(), expected);
}

TEST_F(ChunkedDatasetTest, StoredChunksAreFullSizeZlibStreamsOfLevelNine) {
  append(0, equity_bars(1, 130));
  const h5::ChunkLayout layout = h5::chunk_layout(dataset_);
  EXPECT_TRUE(layout.deflate_only);
  EXPECT_EQ(layout.deflate_level, 9);
  EXPECT_FALSE(layout.shuffle);
  EXPECT_TRUE(layout.unlimited);
  std::vector<std::uint8_t> stored;
  EXPECT_EQ(h5::h5d_read_chunk(dataset_, 100, stored), 0u) << "no filter skipped";
  std::vector<std::uint8_t> inflated(kChunk * sizeof(EquityBar));
  ZlibDecompressor().decompress(stored, inflated.data(), inflated.size());
  // The edge chunk holds 30 records and zeros after them.
  for (std::size_t i = 30 * sizeof(EquityBar); i < inflated.size(); ++i) ASSERT_EQ(inflated[i], 0) << i;
}

TEST_F(ChunkedDatasetTest, NothingTouchesTheFileBeforeCommit) {
  const auto bars = equity_bars(1, 250);
  append(0, bars);
  {
    ChunkedAppend writer(dataset_, equity_bar_layout(), 120, pool_);
    const auto more = equity_bars(2, 100, 5);
    writer.add(more.data(), more.size());
    // Abandoned: no commit.
  }
  expect_same(read_all(), bars);
}

TEST_F(ChunkedDatasetTest, KeepBeyondTheEndIsRejected) {
  append(0, equity_bars(1, 10));
  EXPECT_THROW(ChunkedAppend(dataset_, equity_bar_layout(), 11, pool_), CorruptFile);
}

TEST_F(ChunkedDatasetTest, ForeignFilterPipelineFallsBackToHdf5Writes) {
  // A dataset with shuffle before deflate cannot take our zlib chunks as they
  // are; the writer must go through HDF5's own pipeline instead.
  h5::Datatype type = h5::compound_type(equity_bar_layout());
  const hsize_t current[1] = {0};
  const hsize_t maximum[1] = {H5S_UNLIMITED};
  const hsize_t chunk[1] = {64};
  hid_t space = H5Screate_simple(1, current, maximum);
  hid_t creation = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(creation, 1, chunk);
  H5Pset_shuffle(creation);
  H5Pset_deflate(creation, 4);
  hid_t raw = H5Dcreate2(file_.id(), "shuffled", type.id(), space, H5P_DEFAULT, creation, H5P_DEFAULT);
  H5Pclose(creation);
  H5Sclose(space);
  ASSERT_GE(raw, 0);
  h5::Dataset shuffled(raw, &H5Dclose);
  ASSERT_FALSE(h5::chunk_layout(shuffled).deflate_only);

  const auto first = equity_bars(1, 90);
  const auto second = equity_bars(1, 50, 1);
  {
    ChunkedAppend writer(shuffled, equity_bar_layout(), 0, pool_);
    writer.add(first.data(), first.size());
    writer.commit();
  }
  {
    ChunkedAppend writer(shuffled, equity_bar_layout(), 90, pool_);
    writer.add(second.data(), second.size());
    writer.commit();
  }
  std::vector<EquityBar> back(140);
  read_records(shuffled, equity_bar_layout(), 0, back.size(), back.data());
  std::vector<EquityBar> expected(first);
  expected.insert(expected.end(), second.begin(), second.end());
  expect_same(back, expected);
}

}  // namespace
}  // namespace tarnwick_vida::storage

namespace tarnwick_vida::storage {
namespace {

class HostileDatasetTest : public testing::ScratchDirectory {
 protected:
  CompressionPool pool_{2};
};

TEST_F(HostileDatasetTest, EdgeChunksStoredUnfilteredGoThroughHdf5sOwnPipeline) {
  // Files made elsewhere may ask for unfiltered edge chunks; a direct write
  // of a compressed edge chunk would then be read back as raw bytes.
  h5::File file = h5::h5f_create_exclusive(path("elsewhere.h5"));
  h5::Datatype type = h5::compound_type(equity_bar_layout());
  const hsize_t current[1] = {0}, maximum[1] = {H5S_UNLIMITED}, chunk[1] = {100};
  h5::Dataspace space(H5Screate_simple(1, current, maximum), &H5Sclose);
  h5::PropertyList creation(H5Pcreate(H5P_DATASET_CREATE), &H5Pclose);
  ASSERT_GE(H5Pset_chunk(creation.id(), 1, chunk), 0);
  ASSERT_GE(H5Pset_deflate(creation.id(), 9), 0);
  ASSERT_GE(H5Pset_chunk_opts(creation.id(), H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS), 0);
  h5::Dataset dataset(
      H5Dcreate2(file.id(), "data", type.id(), space.id(), H5P_DEFAULT, creation.id(), H5P_DEFAULT),
      &H5Dclose);
  ASSERT_TRUE(dataset.valid());
  EXPECT_FALSE(h5::chunk_layout(dataset).deflate_only);

  const auto bars = equity_bars(3, 110);  // 330 bars: three full chunks and an edge chunk
  ChunkedAppend first(dataset, equity_bar_layout(), 0, pool_);
  first.add(bars.data(), 150);
  first.commit();
  ChunkedAppend second(dataset, equity_bar_layout(), 150, pool_);
  second.add(bars.data() + 150, bars.size() - 150);
  second.commit();
  // Read back through HDF5's own pipeline, which honours the option.
  std::vector<EquityBar> stored(bars.size());
  h5::h5d_read_records(dataset, type, 0, stored.size(), stored.data());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    ASSERT_EQ(stored[i].datetime, bars[i].datetime) << i;
    ASSERT_EQ(stored[i].close, bars[i].close) << i;
  }
}

// HDF5 1.10 copies a whole chunk out of whatever a stored chunk's filters
// give back: a short one is read past its end. Chunks are measured before
// HDF5's pipeline reads them.
TEST_F(HostileDatasetTest, ShortStoredChunksAreRefusedBeforeHdf5ReadsThem) {
  struct Case {
    const char* name;
    bool shuffle;
    bool deflate;
    bool partial_unfiltered;
    hsize_t extent;
    hsize_t chunk_at;
    bool compressed;  // the short chunk is a deflate stream
  };
  const auto bars = equity_bars(1, 10);
  const std::size_t short_bytes = bars.size() * sizeof(EquityBar);
  ZlibCompressor compressor(9);
  const auto* raw_bars = reinterpret_cast<const std::uint8_t*>(bars.data());
  for (const Case& c : {Case{"unfiltered", false, false, false, 100, 0, false},
                        Case{"shuffle-deflate", true, true, false, 100, 0, true},
                        Case{"edge-chunk-unfiltered", false, true, true, 150, 100, false}}) {
    SCOPED_TRACE(c.name);
    h5::File file = h5::h5f_create_exclusive(path(std::string(c.name) + ".h5"));
    h5::Datatype type = h5::compound_type(equity_bar_layout());
    const hsize_t current[1] = {c.extent}, maximum[1] = {H5S_UNLIMITED}, chunk[1] = {100};
    h5::Dataspace space(H5Screate_simple(1, current, maximum), &H5Sclose);
    h5::PropertyList creation(H5Pcreate(H5P_DATASET_CREATE), &H5Pclose);
    ASSERT_GE(H5Pset_chunk(creation.id(), 1, chunk), 0);
    if (c.shuffle) {
      ASSERT_GE(H5Pset_shuffle(creation.id()), 0);
    }
    if (c.deflate) {
      ASSERT_GE(H5Pset_deflate(creation.id(), 9), 0);
    }
    if (c.partial_unfiltered) {
      ASSERT_GE(H5Pset_chunk_opts(creation.id(), H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS), 0);
    }
    h5::Dataset dataset(
        H5Dcreate2(file.id(), "data", type.id(), space.id(), H5P_DEFAULT, creation.id(), H5P_DEFAULT),
        &H5Dclose);
    ASSERT_TRUE(dataset.valid());
    // Ten bars where a chunk holds a hundred.
    std::vector<std::uint8_t> stored = c.compressed
                                           ? compressor.compress(raw_bars, short_bytes)
                                           : std::vector<std::uint8_t>(raw_bars, raw_bars + short_bytes);
    const hsize_t offset[1] = {c.chunk_at};
    ASSERT_GE(H5Dwrite_chunk(dataset.id(), H5P_DEFAULT, 0, offset, stored.size(), stored.data()), 0);

    std::vector<EquityBar> out(50);
    EXPECT_THROW(read_records(dataset, equity_bar_layout(), c.chunk_at, 50, out.data()), CorruptFile);
    EXPECT_THROW(read_records(dataset, equity_bar_layout(), c.chunk_at + 5, 1, out.data()), CorruptFile);
    EXPECT_THROW(
        {
          ChunkedAppend append(dataset, equity_bar_layout(), c.chunk_at + 5, pool_);
          append.add(bars.data(), bars.size());
          append.commit();
        },
        CorruptFile);
    // Refused before anything was written.
    EXPECT_EQ(h5::h5d_get_extent(dataset), c.extent);
    std::vector<std::uint8_t> after;
    h5::h5d_read_chunk(dataset, c.chunk_at, after);
    EXPECT_EQ(after, stored);
  }
}

TEST_F(HostileDatasetTest, SizesReadFromAFileAreCheckedBeforeUse) {
  h5::File file = h5::h5f_create_exclusive(path("hostile.h5"));
  const auto bars = equity_bars(1, 300);
  // Each dataset holds 300 bars, then claims the extent given. Extents only
  // grow here: HDF5 walks every chunk position when one shrinks.
  auto dataset_of = [&](const std::string& name, std::uint64_t extent) {
    h5::Dataset dataset = create_record_dataset(file, name, equity_bar_layout(), 256);
    ChunkedAppend writer(dataset, equity_bar_layout(), 0, pool_);
    writer.add(bars.data(), bars.size());
    writer.commit();
    h5::h5d_set_extent(dataset, extent);
    return dataset;
  };
  const std::uint64_t size = 64 * 1024;
  EXPECT_NO_THROW(check_extent_fits(dataset_of("plain", 300), equity_bar_layout(), size, "data"));
  // An extent whose byte count wraps, and one no file of this size can hold.
  for (const std::uint64_t extent : {(1ull << 61) + 1, 1000000000000ull}) {
    SCOPED_TRACE(extent);
    try {
      check_extent_fits(dataset_of("x" + std::to_string(extent), extent), equity_bar_layout(), size, "data");
      ADD_FAILURE() << "accepted";
    } catch (const CorruptFile& error) {
      EXPECT_NE(std::string(error.what()).find("\"data\" claims"), std::string::npos) << error.what();
    }
  }
  // Inside a plausible extent, chunks never written are damage, not zeros.
  h5::Dataset sparse = dataset_of("sparse", 2000);
  EXPECT_NO_THROW(check_chunks_written(sparse, 0, 300, "data"));
  EXPECT_THROW(check_chunks_written(sparse, 200, 1800, "data"), CorruptFile);
  EXPECT_THROW(check_chunks_written(sparse, 1999, 5, "data"), CorruptFile);
  EXPECT_THROW(checked_chunk_bytes(1ull << 60, equity_bar_layout(), "data"), CorruptFile);
  std::vector<EquityBar> out(2);
  EXPECT_THROW(read_records(sparse, equity_bar_layout(), 1999, 2, out.data()), CorruptFile);
}

// A new file is written out from the in-memory driver's own buffer: its bytes
// must be exactly the image HDF5 would copy, from an empty file to one whose
// buffer has grown by many increments.
TEST(InMemoryFile, ImageInPlaceIsTheImageHdf5Copies) {
  for (int days : {0, 1, 40, 400}) {
    SCOPED_TRACE(days);
    CompressionPool pool(2);
    h5::File file = h5::h5f_create_in_memory("image.h5");
    {
      h5::Dataset data = create_record_dataset(file, "data", equity_bar_layout(), 240);
      ChunkedAppend writer(data, equity_bar_layout(), 0, pool);
      const auto bars = equity_bars(days, 240);
      writer.add(bars.data(), bars.size());
      writer.commit();
    }
    const h5::MemoryImage image = h5::h5f_memory_image(file);
    const std::vector<std::uint8_t> copied = h5::h5f_get_file_image(file);
    ASSERT_FALSE(image.head.empty());
    std::vector<std::uint8_t> in_place = image.head;
    in_place.insert(in_place.end(), image.rest, image.rest + image.rest_size);
    EXPECT_TRUE(in_place == copied) << in_place.size() << " bytes against " << copied.size();
  }
}

}  // namespace
}  // namespace tarnwick_vida::storage
