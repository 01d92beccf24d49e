#include "spool/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logger/capture.h"
#include "spool/record.h"

namespace trel::spool {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTopic = {"data", "project", "table", "device"};

std::string Payload(int i) { return R"({"seq":)" + std::to_string(i) + R"(,"temp":21.5})"; }

class SpoolTest : public ::testing::Test {
 protected:
  SpoolTest() {
    std::string tmpl = (fs::temp_directory_path() / "tm-spool-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~SpoolTest() override { fs::remove_all(dir_); }

  std::unique_ptr<Spool> Open(SpoolOptions options = {}) {
    auto s = Spool::Open(dir_, options);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  static void AppendRange(Spool& s, int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(s.Append(kTopic, Payload(i)).ok()) << i;
  }

  // Peeks and removes everything, `batch` records at a time; the payloads.
  static std::vector<std::string> Drain(Spool& s, size_t batch = 7) {
    std::vector<std::string> out;
    uint64_t last_id = 0;
    for (;;) {
      auto got = s.Peek(batch);
      EXPECT_TRUE(got.ok());
      if (!got.ok() || got->empty()) break;
      for (const SpoolRecord& r : *got) {
        EXPECT_EQ(r.topic, kTopic);
        if (!out.empty()) {
          EXPECT_GT(r.id, last_id);
        }
        last_id = r.id;
        out.push_back(r.payload);
      }
      EXPECT_TRUE(s.Remove(got->back().id).ok());
    }
    return out;
  }

  static std::vector<std::string> Payloads(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(Payload(i));
    return out;
  }

  std::vector<fs::path> Segments() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".seg") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  uint64_t DirBytes() const {
    uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += fs::file_size(e.path());
    return n;
  }

  fs::path dir_;
};

TEST_F(SpoolTest, RecordsComeBackInOrderAcrossManySegmentsInEverySyncMode) {
  for (SyncMode mode : {SyncMode::kNever, SyncMode::kBatch, SyncMode::kAlways}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto s = Open({.max_bytes = 1 << 20, .segment_bytes = 1024, .sync = mode});
    ASSERT_NE(s, nullptr);
    AppendRange(*s, 0, 300);
    ASSERT_TRUE(s->Sync().ok());
    EXPECT_GT(Segments().size(), 20u);
    EXPECT_EQ(s->records(), 300u);
    EXPECT_EQ(Drain(*s), Payloads(0, 300));
    EXPECT_EQ(s->records(), 0u);
    // Drained segments are deleted; the last one at the next append.
    EXPECT_EQ(Segments().size(), 1u);
    // A record larger than a segment gets one of its own.
    const std::string big(5000, 'b');
    ASSERT_TRUE(s->Append(kTopic, big).ok());
    AppendRange(*s, 300, 301);
    EXPECT_EQ(Drain(*s), (std::vector<std::string>{big, Payload(300)}));
    EXPECT_EQ(Segments().size(), 1u);
    EXPECT_LE(DirBytes(), s->bytes());
  }
}

// A process killed while appending (kill -9) loses nothing an Append
// returned for: the kernel holds what was written.
TEST_F(SpoolTest, RecordsSurviveTheAppendingProcessBeingKilled) {
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    auto s = Spool::Open(dir_, {.segment_bytes = 4096, .sync = SyncMode::kNever});
    if (!s.ok()) ::_exit(1);
    for (int i = 0;; ++i) {
      if (!(*s)->Append(kTopic, Payload(i)).ok()) ::_exit(1);
      if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(1);
    }
  }
  ::close(acks[1]);
  int acked = -1;
  while (acked < 2000 && ::read(acks[0], &acked, sizeof acked) == sizeof acked) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(acks[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

  auto s = Open();
  const std::vector<std::string> got = Drain(*s, 100);
  ASSERT_GT(got.size(), static_cast<size_t>(acked));
  EXPECT_EQ(got, Payloads(0, static_cast<int>(got.size())));
}

TEST_F(SpoolTest, PeekDoesNotRemoveAndRemoveCoversEveryIdUpToItsArgument) {
  auto s = Open();
  AppendRange(*s, 0, 10);
  auto first = s->Peek(3);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 3u);
  auto again = s->Peek(5);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].id, (*first)[0].id);
  // An id beyond what the last Peek returned: the spool reads on to it.
  ASSERT_TRUE(s->Remove((*again)[4].id).ok());
  EXPECT_EQ(s->records(), 5u);
  ASSERT_TRUE(s->Remove((*first)[0].id).ok());  // already removed: nothing
  EXPECT_EQ(Drain(*s), Payloads(5, 10));
}

// A forwarder with batches in flight reads on from the last one it sent,
// and removes the earlier batches as they are acknowledged.
TEST_F(SpoolTest, PeekReadsOnFromARecordsNextAndRemoveStillCountsFromTheHead) {
  auto s = Open();
  AppendRange(*s, 0, 10);
  auto first = s->Peek(3);
  ASSERT_TRUE(first.ok());
  auto second = s->Peek(3, first->back().next);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[0].payload, Payloads(3, 4)[0]);
  ASSERT_TRUE(s->Remove(first->back().id).ok());
  EXPECT_EQ(s->records(), 7u);
  auto third = s->Peek(10, second->back().next);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->size(), 4u);
  ASSERT_TRUE(s->Remove(second->back().id).ok());
  EXPECT_EQ(s->records(), 4u);
  // A position already removed reads from the head.
  auto again = s->Peek(10, (*first)[0].next);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(Drain(*s), Payloads(6, 10));
}

// A batch ends with the record that takes it to the byte bound, and holds
// at least one record whatever the bound.
TEST_F(SpoolTest, PeekStopsAtItsByteBound) {
  auto s = Open();
  const std::string big(1000, 'b');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->Append(kTopic, big).ok());
  struct Case {
    uint64_t max_bytes;
    size_t records;
  };
  for (const Case& c : {Case{1, 1}, Case{2500, 3}, Case{100'000, 10}}) {
    auto batch = s->Peek(100, 0, c.max_bytes);
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->size(), c.records) << c.max_bytes;
  }
}

TEST_F(SpoolTest, ReopeningContinuesWhereItLeftOff) {
  {
    auto s = Open({.segment_bytes = 512});
    AppendRange(*s, 0, 40);
    auto got = s->Peek(15);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(s->Remove(got->back().id).ok());
    // Peeked but not removed: delivered again after the restart.
    ASSERT_TRUE(s->Peek(10).ok());
  }
  auto s = Open({.segment_bytes = 512});
  EXPECT_EQ(s->records(), 25u);
  AppendRange(*s, 40, 50);
  EXPECT_EQ(Drain(*s), Payloads(15, 50));
  s.reset();
  s = Open();
  EXPECT_EQ(s->records(), 0u);
  EXPECT_TRUE(Drain(*s).empty());
}

// The head file keeps the last two heads: a write torn by a crash spoils
// the newer one, and the records after the older one come again.
TEST_F(SpoolTest, ATornHeadWriteFallsBackToThePreviousHead) {
  {
    auto s = Open();
    AppendRange(*s, 0, 10);
    auto got = s->Peek(3);
    ASSERT_TRUE(s->Remove(got->back().id).ok());
    got = s->Peek(3);
    ASSERT_TRUE(s->Remove(got->back().id).ok());
  }
  auto spoil = [&](uint64_t at) {
    const int fd = ::open((dir_ / "head").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "torn", 4, static_cast<off_t>(at)), 4);
    ::close(fd);
  };
  spoil(0);  // the second Remove's copy
  {
    auto s = Open();
    auto got = s->Peek(1);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].payload, Payload(3));
  }
  spoil(24);
  logger::LogCapture capture;
  auto s = Open();
  EXPECT_EQ(Drain(*s), Payloads(0, 10));
  EXPECT_TRUE(capture.Contains("head file")) << capture.Text();
}

TEST_F(SpoolTest, ASecondSpoolOnTheSameDirectoryIsRefused) {
  auto s = Open();
  auto second = Spool::Open(dir_, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(SpoolErrorKindOf(second.error()), SpoolErrorKind::kBusy);
}

TEST_F(SpoolTest, AnUnusableDirectoryFailsOpenWithItsPathAndReason) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::string dir;
    std::string text;
  };
  const Case cases[] = {
      {(dir_ / "missing").string(), "No such file or directory"},
      {(dir_ / "file").string(), "is not a directory"},
      // Not writable whatever the privileges.
      {"/proc/self", "is not writable"},
  };
  for (const Case& c : cases) {
    auto s = Spool::Open(c.dir, {});
    ASSERT_FALSE(s.ok()) << c.dir;
    EXPECT_EQ(SpoolErrorKindOf(s.error()), SpoolErrorKind::kIo);
    EXPECT_NE(s.error().message().find(c.dir), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find(c.text), std::string::npos) << s.error().message();
  }
}

// The bound counts every file: an append that would pass it fails with
// kFull and writes nothing; removing a segment's records makes room.
TEST_F(SpoolTest, AppendsStopAtTheBoundAndResumeWhenRecordsAreRemoved) {
  const SpoolOptions options{.max_bytes = 4096, .segment_bytes = 1 << 20};
  auto s = Open(options);
  const uint64_t empty = s->bytes();
  int n = 0;
  base::Status st;
  while ((st = s->Append(kTopic, Payload(n))).ok()) ++n;
  EXPECT_EQ(SpoolErrorKindOf(st.error()), SpoolErrorKind::kFull) << st.error().message();
  EXPECT_GT(n, 20);
  const uint64_t full = s->bytes();
  EXPECT_LE(full, options.max_bytes);
  EXPECT_EQ(s->records(), static_cast<uint64_t>(n));

  // Removing part of the first segment frees nothing; all of it does.
  auto got = s->Peek(2);
  ASSERT_TRUE(s->Remove(got->back().id).ok());
  EXPECT_EQ(SpoolErrorKindOf(s->Append(kTopic, "x").error()), SpoolErrorKind::kFull);
  got = s->Peek(20);
  ASSERT_TRUE(s->Remove(got->back().id).ok());
  EXPECT_LT(s->bytes(), full);
  ASSERT_TRUE(s->Append(kTopic, Payload(n)).ok());
  EXPECT_LE(DirBytes(), options.max_bytes);

  // With everything removed, the bound is there again but for the last
  // segment, kept for appends while it holds less than a quarter of a
  // segment (itself at most a quarter of the bound).
  ASSERT_TRUE(s->Remove(~uint64_t{0}).ok());
  EXPECT_LT(s->bytes() - empty, options.max_bytes / 16);
  int more = 0;
  while (s->Append(kTopic, Payload(more)).ok()) ++more;
  EXPECT_GE(more, n * 15 / 16);
  EXPECT_LE(DirBytes(), options.max_bytes);
  EXPECT_EQ(Drain(*s), Payloads(0, more));

  auto huge = s->Append(kTopic, std::string(options.max_bytes, 'x'));
  EXPECT_EQ(SpoolErrorKindOf(huge.error()), SpoolErrorKind::kTooLarge);
}

// Damage in a closed segment, then Open: the damage is logged once with its
// size and passed over; every other record is delivered, then new ones.
TEST_F(SpoolTest, DamagedBytesAreLoggedOnceAndTheOtherRecordsDelivered) {
  const uint64_t rec = RecordBytes(kTopic, Payload(0));  // payloads 0-9 share a length
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<int> lost;
    std::string log;
  };
  const std::string one = "skipped " + std::to_string(rec) + " damaged bytes at offset ";
  auto write_at = [](const fs::path& p, uint64_t at, std::string_view bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const Case cases[] = {
      {"cut in the last record", [&](const fs::path& p) { fs::resize_file(p, 9 * rec + rec / 2); }, {9},
       "skipped a torn tail of " + std::to_string(rec / 2) + " bytes"},
      {"cut in the last header", [&](const fs::path& p) { fs::resize_file(p, 9 * rec + 5); }, {9},
       "skipped a torn tail of 5 bytes"},
      {"flipped payload byte", [&](const fs::path& p) { write_at(p, 4 * rec + rec - 3, "#"); }, {4},
       one + std::to_string(4 * rec)},
      {"huge length field", [&](const fs::path& p) { write_at(p, 2 * rec + 4, "\xf0\xff\xff\xff"); }, {2},
       one + std::to_string(2 * rec)},
      {"magic overwritten", [&](const fs::path& p) { write_at(p, 6 * rec, "abcd"); }, {6}, one + std::to_string(6 * rec)},
      {"random bytes after the records",
       [&](const fs::path& p) {
         std::string junk(3000, '\0');
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) >> 3);
         write_at(p, 10 * rec, junk);
       },
       {}, "skipped a torn tail of 3000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    {
      auto s = Open();
      AppendRange(*s, 0, 10);
    }
    ASSERT_EQ(Segments().size(), 1u);
    ASSERT_EQ(fs::file_size(Segments()[0]), 10 * rec);
    c.damage(Segments()[0]);

    logger::LogCapture capture;
    auto s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->records(), 10 - c.lost.size());
    AppendRange(*s, 10, 12);
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) want.push_back(Payload(i));
    }
    EXPECT_EQ(Drain(*s, 3), want);
    std::vector<std::string> warnings;
    for (const std::string& m : capture.Messages()) {
      if (m.find("spool: skipped") != std::string::npos) warnings.push_back(m);
    }
    ASSERT_EQ(warnings.size(), 1u) << capture.Text();
    EXPECT_NE(warnings[0].find(c.log), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("00000000000000000000.seg"), std::string::npos) << warnings[0];
  }
}

// Bytes overwritten at random places: each one costs at most the record
// it falls in, and what is delivered is the rest, in order.
TEST_F(SpoolTest, EachDamagedByteCostsAtMostItsRecord) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    {
      auto s = Open({.segment_bytes = 1500});
      AppendRange(*s, 0, 30);
    }
    const std::vector<fs::path> segs = Segments();
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      const fs::path& p = segs[rng() % segs.size()];
      const int fd = ::open(p.c_str(), O_WRONLY);
      const char b = static_cast<char>(rng());
      ASSERT_EQ(::pwrite(fd, &b, 1, static_cast<off_t>(rng() % fs::file_size(p))), 1);
      ::close(fd);
    }
    logger::LogCapture quiet;
    auto s = Open();
    const std::vector<std::string> got = Drain(*s);
    EXPECT_GE(got.size(), static_cast<size_t>(30 - flips));
    const std::vector<std::string> all = Payloads(0, 30);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end(), [&](const auto& a, const auto& b) {
      return std::find(all.begin(), all.end(), a) < std::find(all.begin(), all.end(), b);
    }));
  }
}

TEST_F(SpoolTest, FilesOfOtherBytesNeitherCrashNorYieldRecords) {
  std::string junk(100000, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Bytes that start like a record, with a length past the file's end.
  const std::string lying = std::string(kRecordMagic) + "\xff\xff\xff\x7f" + "crc!" + "body";
  std::ofstream(dir_ / "00000000000000000000.seg", std::ios::binary) << junk;
  std::ofstream(dir_ / "00000000000000100000.seg", std::ios::binary) << lying << lying;
  std::ofstream(dir_ / "head", std::ios::binary) << "not a head";
  std::ofstream(dir_ / "not-a-segment.seg", std::ios::binary) << lying;
  logger::LogCapture capture;
  auto s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->records(), 0u);
  EXPECT_TRUE(capture.Contains("head file")) << capture.Text();
  AppendRange(*s, 0, 3);
  EXPECT_EQ(Drain(*s), Payloads(0, 3));
}

// A write that fails half way (here: the file size limit) leaves no
// partial record behind: the next appends and the reader carry on.
TEST_F(SpoolTest, AFailedWriteAppendsNothing) {
  auto s = Open();
  AppendRange(*s, 0, 3);
  const uint64_t written = fs::file_size(Segments()[0]);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit low = old;
  low.rlim_cur = written + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  base::Status st = s->Append(kTopic, Payload(99));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(SpoolErrorKindOf(st.error()), SpoolErrorKind::kIo);
  EXPECT_EQ(fs::file_size(Segments()[0]), written);
  EXPECT_EQ(s->records(), 3u);
  AppendRange(*s, 3, 5);
  EXPECT_EQ(Drain(*s), Payloads(0, 5));
}

// Two appenders and a forwarder at once: each appender's records arrive
// whole and in its order.
TEST_F(SpoolTest, AppendsAndForwardingRunAtOnce) {
  auto s = Open({.segment_bytes = 4096, .sync = SyncMode::kNever});
  constexpr int kEach = 2000;
  auto appender = [&](const std::string& who) {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s->Append(std::vector<std::string>{who}, std::to_string(i)).ok());
  };
  std::vector<std::string> got_a, got_b;
  std::thread a(appender, "a"), b(appender, "b");
  while (got_a.size() + got_b.size() < 2 * kEach) {
    auto got = s->Peek(50);
    ASSERT_TRUE(got.ok());
    if (got->empty()) {
      std::this_thread::yield();
      continue;
    }
    for (const SpoolRecord& r : *got) (r.topic[0] == "a" ? got_a : got_b).push_back(r.payload);
    ASSERT_TRUE(s->Remove(got->back().id).ok());
  }
  a.join();
  b.join();
  std::vector<std::string> want;
  for (int i = 0; i < kEach; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got_a, want);
  EXPECT_EQ(got_b, want);
  EXPECT_EQ(s->records(), 0u);
}

}  // namespace
}  // namespace trel::spool
