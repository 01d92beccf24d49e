// Size rotation, retention by count and age, gzip of backups.
#include "logger/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "logger/logger.h"

namespace trel::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives a test a scratch directory and reads back what the rotating file left there. Backups are
// named by the time of rotation, so tests find them by listing the directory instead of predicting
// names. Tests that check the final state close the writer in an inner scope first, since its
// destruction finishes compressing and pruning.
class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest() {
    // The process id and the test name keep test binaries running side by side out of one
    // another's directory; the removal below clears what an earlier run with the same id may have
    // left.
    dir_ = fs::temp_directory_path() /
           ("logger_rotation_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~RotatingFileTest() override { fs::remove_all(dir_); }

  std::string Path() const { return (dir_ / "app.log").string(); }

  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no particular order. '-' sorts before '.', which puts stamped
    // backups ahead of app.log.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Backup names (everything but the live file), oldest first.
  std::vector<std::string> Backups() const {
    // Stamps have a fixed width and run from year down to millisecond, so the name order of Names
    // is also the order in time.
    std::vector<std::string> out;
    for (const auto& n : Names()) {
      if (n != "app.log") out.push_back(n);
    }
    return out;
  }

  // The text of a file, gunzipped when it ends in .gz.
  std::string Read(const std::string& name) const {
    std::string path = (dir_ / name).string();
    std::string out;
    if (name.ends_with(".gz")) {
      gzFile gz = gzopen(path.c_str(), "rb");
      // A fatal ASSERT needs a function returning void, so a failed open is recorded here and an
      // empty text returned.
      EXPECT_NE(gz, nullptr) << path;
      if (gz == nullptr) return out;
      char buf[4096];
      int n;
      while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
      // gzclose reports Z_BUF_ERROR when the last read ended inside a gzip stream, so this also
      // catches a backup cut short.
      EXPECT_EQ(gzclose(gz), Z_OK);
      return out;
    }
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
    return out;
  }

  void Touch(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path dir_;
};

// "rec-07........\n": 16 bytes.
std::string Record(int i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "rec-%02d.........\n", i);
  return buf;
}

TEST_F(RotatingFileTest, RotatesBeforeTheLimitAndCompressesBackupsNamedInUtc) {
  auto before = std::chrono::system_clock::now();
  {
    // Two records take 32 bytes and a third would make 48, past 40, so seven records give backups
    // of 0-1, 2-3 and 4-5 and leave 6 live. The zeros set no limit on count or age, so the three
    // backups stay.
    RotatingFile file(RotationOptions{Path(), 40, 0, 0, true});  // two records per file
    for (int i = 0; i < 7; ++i) file.Write(Record(i));
    file.WaitForMaintenance();
    // Read while the writer is still open, so the record must have reached the file without
    // waiting for a close.
    EXPECT_EQ(Read("app.log"), Record(6));
  }
  auto after = std::chrono::system_clock::now();

  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  std::string all;
  for (const auto& b : backups) {
    // app-2006-01-02T15-04-05.000.log.gz
    ASSERT_THAT(b, ::testing::MatchesRegex(
                       R"(app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log\.gz)"));
    // The name has fixed columns: year at 4, month at 9, day at 12, hour at 15, minute at 18,
    // second at 21, milliseconds at 24.
    auto num = [&](size_t pos, size_t len) { return std::stoi(b.substr(pos, len)); };
    struct tm tm {};
    tm.tm_year = num(4, 4) - 1900;
    tm.tm_mon = num(9, 2) - 1;
    tm.tm_mday = num(12, 2);
    tm.tm_hour = num(15, 2);
    tm.tm_min = num(18, 2);
    tm.tm_sec = num(21, 2);
    // timegm takes the fields as UTC, where mktime would apply the local zone.
    auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(24, 3));
    // UTC, not local time; allow for the names kept apart by a millisecond each.
    EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before)) << b;
    EXPECT_LE(stamp, after + std::chrono::milliseconds(10)) << b;
    std::string text = Read(b);
    EXPECT_LE(text.size(), 40u);
    all += text;
  }
  // Joined oldest first, the backups must give back records 0 to 5 in write order, with nothing
  // lost or repeated at a rotation.
  EXPECT_EQ(all, Record(0) + Record(1) + Record(2) + Record(3) + Record(4) + Record(5));
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackupsByCount) {
  {
    // A 16-byte record fills the limit without passing it, so from the second write on a rotation
    // comes first: records 0 to 4 become backups, and the count of 2 leaves 3 and 4.
    RotatingFile file(RotationOptions{Path(), 16, 2, 0, true});  // one record per file
    for (int i = 0; i < 6; ++i) file.Write(Record(i));
  }  // destruction finishes the maintenance
  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(Read(backups[0]), Record(3));
  EXPECT_EQ(Read(backups[1]), Record(4));
  EXPECT_EQ(Read("app.log"), Record(5));
}

TEST_F(RotatingFileTest, PrunesBackupsOlderThanMaxAgeAndLeavesOtherFilesAlone) {
  // Plain and gzipped backups must both go, though compression is on. The stamp in the name
  // decides the age, as these files were written just now.
  Touch("app-2001-01-01T00-00-00.000.log", "old\n");
  Touch("app-2001-01-02T00-00-00.000.log.gz", "old gz");
  // Has the prefix and suffix of a backup but no stamp, so pruning must not take it for one.
  Touch("app-notastamp.log", "x");
  Touch("other.txt", "x");
  {
    RotatingFile file(RotationOptions{Path(), 16, 0, 1, true});
    file.Write(Record(0));
    file.Write(Record(1));
  }
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex(R"(app-2[-0-9T.]+\.log\.gz)"));
  EXPECT_EQ(names[1], "app-notastamp.log");
  EXPECT_EQ(names[2], "app.log");
  EXPECT_EQ(names[3], "other.txt");
  EXPECT_EQ(Read(names[0]), Record(0));
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedToOrRotatedWhenFull) {
  Touch("app.log", "earlier\n");
  {
    RotatingFile file(RotationOptions{Path(), 40, 0, 0, false});
    file.Write(Record(0));  // 8 + 16 <= 40: appended
  }
  EXPECT_EQ(Read("app.log"), "earlier\n" + Record(0));
  EXPECT_THAT(Backups(), IsEmpty());
  {
    // The second writer has to count the 24 bytes already on disk: record 1 fills the file to
    // exactly 40 and record 2 would make 56. Counting from zero, it would append both.
    RotatingFile file(RotationOptions{Path(), 40, 0, 0, false});
    file.Write(Record(1));  // 24 + 16 <= 40
    file.Write(Record(2));  // would pass 40: rotated first
  }
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(Read(Backups()[0]), "earlier\n" + Record(0) + Record(1));
  EXPECT_EQ(Read("app.log"), Record(2));
}

TEST_F(RotatingFileTest, RecordLargerThanTheLimitGetsAFileOfItsOwn) {
  {
    RotatingFile file(RotationOptions{Path(), 20, 0, 0, false});
    file.Write(Record(0));
    // These 51 bytes pass the limit of 20 even in an empty file, so the record is written whole,
    // not split or dropped. It rotates out record 0 and is rotated out by record 1, which leaves
    // two backups and no empty one.
    file.Write(std::string(50, 'x') + "\n");
    file.Write(Record(1));
  }
  std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(Read(backups[0]), Record(0));
  EXPECT_EQ(Read(backups[1]), std::string(50, 'x') + "\n");
  EXPECT_EQ(Read("app.log"), Record(1));
}

TEST_F(RotatingFileTest, CreatesMissingDirectories) {
  std::string path = (dir_ / "a" / "b" / "app.log").string();
  {
    RotatingFile file(RotationOptions{path, 1000, 0, 0, true});
    file.Write(Record(0));
  }
  EXPECT_EQ(Read("a/b/app.log"), Record(0));
}

TEST_F(RotatingFileTest, FileLoggerFromConfigLosesNoRecordAcrossConcurrentRotations) {
  Config cfg;
  cfg.output = "file";
  cfg.output_file = Path();
  cfg.format = "json";
  cfg.level = kInfoLevel;
  cfg.rotation_size_bytes = 4096;
  constexpr int kThreads = 4;
  constexpr int kRecords = 250;
  {
    // Loggers derived by WithField write to the same file as this one, so the threads contend for
    // it while it rotates.
    Logger log = NewLogger(cfg);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = log.WithField("thread", t);
        for (int i = 0; i < kRecords; ++i) mine.Infof("%d %s", i, std::string(100, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  }  // the last logger gone: the writer finishes compressing and closes

  std::map<int, std::vector<int>> seen;
  size_t files = 0;
  for (const auto& name : Names()) {
    ++files;
    // A backup without .gz would mean that compression was unfinished when the last logger went.
    EXPECT_TRUE(name == "app.log" || name.ends_with(".log.gz")) << name;
    std::string text = Read(name);
    EXPECT_LE(text.size(), 4096u) << name;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ASSERT_THAT(line, ::testing::MatchesRegex(
                            R"re(\{"time":"[^"]+","level":"INFO","msg":"[0-9]+ [a-d]{100}","thread":[0-3]\})re"));
      // The line ends in the thread digit and a closing brace, so the digit is second from the
      // end. The 7 below is the length of "msg":" with its quotes.
      int t = line[line.size() - 2] - '0';
      size_t msg = line.find(R"("msg":")") + 7;
      size_t blank = line.find(' ', msg);
      EXPECT_EQ(line[blank + 1], 'a' + t);
      seen[t].push_back(std::stoi(line.substr(msg, blank - msg)));
    }
  }
  // The letters alone come to 100,000 bytes, which at 4096 a file need at least 25 files, so 10 is
  // a loose bound.
  EXPECT_GT(files, 10u);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int>& got = seen[t];
    // Sorting drops the order of arrival, so the comparison looks for lost and doubled records
    // alone.
    std::sort(got.begin(), got.end());
    std::vector<int> want(kRecords);
    for (int i = 0; i < kRecords; ++i) want[i] = i;
    EXPECT_EQ(got, want) << "thread " << t;
  }
}

}  // namespace
}  // namespace trel::logger
