#include "engine/space_plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "archive/compressed_tar.h"
#include "platform/platform.h"
#include "archive/space.h"
#include "support/fake_format.h"
#include "support/scratch_dir.h"
#include "util/paths.h"
#include "platform/paths.h"

namespace corvexia {
namespace {

namespace fs = std::filesystem;
using archive::ArchivePtr;
using archive::RawSpanMethod;
using archive::StreamFigures;
using testing::FakeArchive;
using testing::ScratchDir;

// Thresholds small enough for fake archives of a few MB: the large-entry route from 8 MiB, a
// resume point every 1 MiB, 64 KiB chunks. A route with points may then run 1 MiB + 64 KiB past
// its last point, plus two granules of release (2 MiB).
engine::Tuning small_tuning() {
  engine::Tuning t;
  t.large_entry = 8388608;
  t.point_spacing = 1048576;
  t.buffer_size = 65536;
  return t;
}

struct InjectPunchError {
  explicit InjectPunchError(int code) { platform::testing::inject_punch_hole_errno(code); }
  ~InjectPunchError() { platform::testing::inject_punch_hole_errno(0); }
};

// A tar inside one compressed stream, as far as the plan sees it: the figures of its scan.
class FiguresOnly final : public archive::ResumableStream {
 public:
  explicit FiguresOnly(StreamFigures figures) : figures_(figures) {}
  const StreamFigures& figures() const override { return figures_; }
  Result<std::unique_ptr<archive::TarStream>> open_at_point(const archive::Resume*) const override {
    return fail("the plan never decodes the stream");
  }

 private:
  StreamFigures figures_;
};

class StreamFormat final : public archive::ArchiveFormat {
 public:
  StreamFormat(std::unique_ptr<archive::ArchiveFormat> inner, StreamFigures figures)
      : inner_(std::move(inner)), stream_(figures) {}
  Result<std::unique_ptr<archive::Extractor>> make_extractor(uint32_t threads) const override {
    return inner_->make_extractor(threads);
  }
  archive::ResumableStream* resumable() override { return &stream_; }

 private:
  std::unique_ptr<archive::ArchiveFormat> inner_;
  FiguresOnly stream_;
};

// The fake's archive with its one part in dir (so the probe and the volume are dir's), and the
// volume probe settled: releasing, or injected as unsupported.
ArchivePtr place(const FakeArchive& fake, const ScratchDir& dir, bool releases) {
  ArchivePtr a = fake.archive();
  std::vector<storage::Part> parts{{dir / "a.zip", 0, a->storage->joined_length()}};
  a->storage = std::make_shared<storage::Storage>(std::move(parts), platform::File{}, false);
  if (!releases) {
    InjectPunchError inject(EOPNOTSUPP);
    EXPECT_FALSE(a->volume_probe().releases_inside);
  }
  return a;
}

// Three ordinary units and a 4000-byte tail: the archive is 40,000 bytes, its units begin at
// 30,000, 10,000 and 0.
FakeArchive batches() {
  FakeArchive f;
  f.unit(0).file("a", 5000).unit(10000).file("b", 20000).unit(30000).file("c", 1000).folder("d");
  f.length(40000).tail_start(36000);
  return f;
}

// A 20,000,000-byte entry stored (or Deflate-coded) at 1100 in the unit at 1000, a small unit
// before it, and a 1000-byte tail.
FakeArchive large(RawSpanMethod method) {
  FakeArchive f;
  f.unit(0).file("s", 500);
  f.unit(1000).file("big", 20000000).raw_span({std::nullopt, 1100, 20000000, method});
  f.length(20002000).tail_start(20001000);
  return f;
}

ArchivePtr resumed_large(ArchivePtr a) {
  a->resume = archive::Resume{1000, 8000000, uint64_t{8001100} * 8, 0, nullptr};
  return a;
}

// A tar.gz of 48,000,000 compressed bytes whose files take 50,003,968 bytes on disk.
constexpr StreamFigures kTarFigures{4000000, 50003968, 8192, 2000000};

ArchivePtr targz(ArchivePtr a, StreamFigures figures = kTarFigures) {
  a->format = std::make_unique<StreamFormat>(std::move(a->format), figures);
  return a;
}

FakeArchive targz_fake() {
  FakeArchive f;
  f.unit(0).folder("x").file("x/1", 30000000).file("x/2", 20000000);
  f.length(48000000).tail_start(47999000);
  f.format_name("tar.gz");
  return f;
}

struct FigureCase {
  std::string name;
  std::function<ArchivePtr(const ScratchDir&, bool releases)> build;
  bool releases;  // the volume probe's answer
  bool count_tail;
  bool release;
  uint64_t peak;
  int64_t final;
};

class UnitFiguresTable : public ::testing::TestWithParam<FigureCase> {};

TEST_P(UnitFiguresTable, GivesThePeakAndTheBalance) {
  const FigureCase& c = GetParam();
  ScratchDir dir;
  ArchivePtr a = c.build(dir, c.releases);
  if (c.releases && !a->volume_probe().releases_inside) GTEST_SKIP() << "this volume cannot release ranges";
  const engine::UnitFigures f = engine::unit_figures(*a, c.count_tail, c.release, small_tuning());
  EXPECT_EQ(f.peak, c.peak);
  EXPECT_EQ(static_cast<int64_t>(f.final), c.final);
}

const auto batch_archive = [](const ScratchDir& d, bool r) { return place(batches(), d, r); };
const auto stored = [](const ScratchDir& d, bool r) { return place(large(RawSpanMethod::Stored), d, r); };
const auto deflated = [](const ScratchDir& d, bool r) { return place(large(RawSpanMethod::Deflate), d, r); };
const auto stored_resumed = [](const ScratchDir& d, bool r) {
  return resumed_large(place(large(RawSpanMethod::Stored), d, r));
};
const auto tar_gz = [](const ScratchDir& d, bool r) { return targz(place(targz_fake(), d, r)); };
const auto tar_gz_resumed = [](const ScratchDir& d, bool r) {
  ArchivePtr a = targz(place(targz_fake(), d, r));
  a->resume = archive::Resume{0, 0, uint64_t{16000000} * 8, 0, nullptr};
  return a;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitFiguresTable,
    ::testing::Values(
        // Nothing given back: the tail copy, then every unit's rounded output on top.
        FigureCase{"BatchesKept", batch_archive, true, true, false, 36768, 36768},
        // Each finished unit gives its archive bytes back; the middle unit makes the peak.
        FigureCase{"BatchesReleased", batch_archive, true, true, true, 18576, -7232},
        FigureCase{"BatchesResumedWithoutTail", batch_archive, true, false, true, 14576, -11232},
        // The large entry needs only what it writes beyond its input and one stretch of points.
        FigureCase{"LargeStoredReleasedInside", stored, true, true, true, 3213032, 2864},
        FigureCase{"LargeDeflateReleasedInside", deflated, true, true, true, 3232564, 2864},
        // A volume that cannot release ranges sends it through a batch: its whole output at once.
        FigureCase{"LargeOnVolumeWithoutRelease", stored, false, true, true, 20001768, 2864},
        FigureCase{"LargeKept", stored, true, true, false, 20005864, 20005864},
        // Resumed 8,000,000 bytes in: what is written and what is released already count.
        FigureCase{"LargeResumedReleasedInside", stored_resumed, true, false, true, 3212544, 2376},
        FigureCase{"LargeResumedKept", stored_resumed, true, false, false, 12005376, 12005376},
        // A compressed tar released behind its points: the scan's peak and gap plus one stretch.
        FigureCase{"TarGzReleasedInside", tar_gz, true, true, true, 9212264, 2012160},
        FigureCase{"TarGzOnVolumeWithoutRelease", tar_gz, false, true, true, 50013160, 2012160},
        FigureCase{"TarGzKept", tar_gz, true, true, false, 50013160, 50013160},
        // Resumed: the compressed bytes released before the point are already gone.
        FigureCase{"TarGzResumed", tar_gz_resumed, true, false, true, 18012160, 18011160}),
    [](const auto& info) { return info.param.name; });

TEST(PointAllowance, IsTheLastStretchOfAnEntryWithTheRealConstants) {
  EXPECT_EQ(engine::point_allowance(engine::Tuning{}, 1048576), 271581184u);
}

TEST(RemainingBytes, SubtractsWhatTheResumePointWrote) {
  FakeArchive f;
  f.unit(0).file("a", 5000).folder("d").unit(100).file("b", 20000);
  ArchivePtr a = f.archive();
  EXPECT_EQ(engine::remaining_bytes(*a), (std::pair<uint64_t, uint64_t>{25000, 0}));
  a->resume = archive::Resume{100, 7000, 0, 0, nullptr};
  EXPECT_EQ(engine::remaining_bytes(*a), (std::pair<uint64_t, uint64_t>{18000, 7000}));
  a->resume->written = 90000;
  EXPECT_EQ(engine::remaining_bytes(*a), (std::pair<uint64_t, uint64_t>{0, 90000}));
}

TEST(RemainingBytes, SaturatesInsteadOfWrapping) {
  FakeArchive f;
  const uint64_t half = std::numeric_limits<uint64_t>::max() / 2 + 1;
  f.unit(0).file("a", half).unit(1).file("b", half);
  EXPECT_EQ(engine::remaining_bytes(*f.archive()).first, std::numeric_limits<uint64_t>::max());
}

// --- the plan ---------------------------------------------------------------------------------

TEST(PlanSpace, KeptArchiveNeedsEverythingAndGetsItsTailCopyBack) {
  ScratchDir dir;
  ArchivePtr a = place(batches(), dir, true);
  const auto plan = engine::plan_space(*a, dir / "out", false, 1000, true, small_tuning());
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_TRUE(plan->same_volume);
  EXPECT_TRUE(plan->keep_archive);
  EXPECT_TRUE(plan->new_extraction);
  EXPECT_EQ(plan->required, 36768u);
  EXPECT_EQ(plan->need_if_kept, 36768u);
  EXPECT_EQ(plan->need_if_removed, 18576u);
  EXPECT_EQ(plan->reserved, 1000u);
  // Everything written stays; the 4000-byte tail copy goes when the extraction completes.
  EXPECT_EQ(plan->available_after, plan->available - 36768 + 4000);
  EXPECT_EQ(plan->fits, plan->available >= 36768 + 1000);
  EXPECT_FALSE(plan->solid_block_too_large);
  EXPECT_FALSE(plan->no_release_inside);
}

TEST(PlanSpace, RemovedArchiveOnItsOwnVolumeNeedsThePeakOfTheRelease) {
  ScratchDir dir;
  ArchivePtr a = place(batches(), dir, true);
  const auto plan = engine::plan_space(*a, dir / "out", false, 0, false, small_tuning());
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(plan->required, 18576u);
  EXPECT_EQ(plan->need_if_kept, 36768u);
  // The extraction frees more than it writes: the balance is negative.
  EXPECT_EQ(plan->available_after, plan->available + 7232);
  EXPECT_TRUE(plan->fits);
}

TEST(PlanSpace, ResumedKeptExtractionSimulatesOnce) {
  ScratchDir dir;
  ArchivePtr a = resumed_large(place(large(RawSpanMethod::Stored), dir, true));
  const auto plan = engine::plan_space(*a, dir / "out", true, 0, true, small_tuning());
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_FALSE(plan->new_extraction);
  EXPECT_EQ(plan->need_if_removed, plan->need_if_kept);
  EXPECT_EQ(plan->need_if_kept, 12005376u);  // the tail copy is already on disk
}

TEST(PlanSpace, AReserveBeyondTheDiskDoesNotFitWithoutOverflowing) {
  ScratchDir dir;
  ArchivePtr a = place(batches(), dir, true);
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const auto plan = engine::plan_space(*a, dir / "out", false, huge, false, small_tuning());
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_FALSE(plan->fits);
  EXPECT_EQ(plan->reserved, huge);
  EXPECT_FALSE(plan->solid_block_too_large);  // no unit alone is larger than the free space
}

TEST(PlanSpace, OneSolidBlockLargerThanTheDiskIsNamed) {
  ScratchDir dir;
  FakeArchive f;
  const uint64_t huge = uint64_t{1} << 62;
  f.unit(0).file("a", 100).unit(1000).file("b", huge).file("c", huge);
  ArchivePtr a = place(f, dir, true);
  const auto plan = engine::plan_space(*a, dir / "out", false, 0, false, small_tuning());
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_FALSE(plan->fits);
  EXPECT_TRUE(plan->solid_block_too_large);
  // One entry alone is no solid block, however large.
  FakeArchive single;
  single.unit(0).file("a", 100).unit(1000).file("b", huge);
  ArchivePtr b = place(single, dir, true);
  const auto alone = engine::plan_space(*b, dir / "out", false, 0, false, small_tuning());
  ASSERT_TRUE(alone) << alone.error().chain();
  EXPECT_FALSE(alone->fits);
  EXPECT_FALSE(alone->solid_block_too_large);
}

// Whether the volume releases ranges decides the in-place need of a large entry and of a
// compressed tar; only the compressed tar is named as lacking it, and a kept archive never is.
TEST(PlanSpace, ReleaseInsideAFileOrNot) {
  struct Case {
    std::function<ArchivePtr(const ScratchDir&, bool)> build;
    bool releases;
    uint64_t required;
    bool no_release_inside;
    uint64_t required_if_kept;
  };
  const std::vector<Case> cases = {
      {tar_gz, true, 9212264, false, 50013160},
      {tar_gz, false, 50013160, true, 50013160},
      {deflated, true, 3232564, false, 20005864},
      {deflated, false, 20001768, false, 20005864},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ArchivePtr a = c.build(dir, c.releases);
    if (c.releases && !a->volume_probe().releases_inside) GTEST_SKIP() << "this volume cannot release ranges";
    const auto removed = engine::plan_space(*a, dir / "out", false, 0, false, small_tuning());
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_EQ(removed->required, c.required);
    EXPECT_EQ(removed->no_release_inside, c.no_release_inside);
    EXPECT_FALSE(removed->solid_block_too_large);
    const auto kept = engine::plan_space(*a, dir / "out", false, 0, true, small_tuning());
    ASSERT_TRUE(kept) << kept.error().chain();
    EXPECT_EQ(kept->required, c.required_if_kept);
    EXPECT_FALSE(kept->no_release_inside);
  }
}

// A tar.gz made by tar: the plan takes its figures from the reader's scan of the stream.
TEST(PlanSpace, RealTarGzIsPlannedFromItsScan) {
  ScratchDir dir;
  const std::string make = "cd '" + dir.path().string() +
                           "' && mkdir -p t/sub && head -c 300000 /dev/urandom > t/a && head -c 5000 /dev/urandom > "
                           "t/sub/b && tar czf a.tar.gz t";
  ASSERT_EQ(std::system(make.c_str()), 0);
  for (bool releases : {false, true}) {
    auto opened = archive::open_archive(dir / "a.tar.gz", false, std::nullopt, nullptr);
    ASSERT_TRUE(opened) << opened.error().chain();
    archive::Archive& a = **opened;
    ASSERT_NE(a.format->resumable(), nullptr);
    if (!releases) {
      InjectPunchError inject(EOPNOTSUPP);
      ASSERT_FALSE(a.volume_probe().releases_inside);
    } else if (!a.volume_probe().releases_inside) {
      GTEST_SKIP() << "this volume cannot release ranges";
    }
    const StreamFigures figures = a.format->resumable()->figures();
    EXPECT_EQ(figures.file_space, 303104u + 8192u);
    const uint64_t tail = a.storage->joined_length() - a.tail_start;
    const auto plan = engine::plan_space(a, dir / "out", false, 0, false);
    ASSERT_TRUE(plan) << plan.error().chain();
    EXPECT_EQ(plan->need_if_kept, tail + figures.file_space + figures.other_space);
    EXPECT_EQ(plan->no_release_inside, !releases);
    // Released behind its points, a stream this small needs its files' room and no more.
    EXPECT_EQ(plan->required, releases ? tail + figures.file_space : plan->need_if_kept);
  }
}

TEST(PlanSpace, AnotherVolumeGivesNothingBack) {
  ScratchDir dir;
  const fs::path other = "/dev/shm";
  if (!fs::is_directory(other) || platform::same_volume(dir.path(), other)) GTEST_SKIP() << "no second volume";
  ScratchDir out(other);
  ArchivePtr a = place(batches(), dir, true);
  const auto plan = engine::plan_space(*a, out / "x", false, 0, false, small_tuning());
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_FALSE(plan->same_volume);
  EXPECT_EQ(plan->need_if_removed, plan->need_if_kept);
  EXPECT_EQ(plan->required, 36768u);  // the whole output and the tail copy
  EXPECT_EQ(plan->available_after, plan->available - 36768);
}

}  // namespace
}  // namespace corvexia
