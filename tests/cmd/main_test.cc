// The program's first steps, seen from outside: exit status and output of
// the built binary run as a child process.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct RunResult {
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out, err;
};

std::string BinaryPath() {
  const char* dir = std::getenv("TM_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/trelmovan-ingestor";
}

// Runs the program with `args` and extra environment variables, collecting
// its output until it exits or the deadline passes (then it is killed).
RunResult RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these four descriptors out of the child; it gets just the copies made by dup2
  // below, which do not inherit the flag. A failed pipe yields the default result: status -1 and
  // no output.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::string path = BinaryPath();
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = trel::testsupport::CStrings(argv_text);
  std::vector<std::string> env_text = trel::testsupport::EnvironmentWith(env);
  std::vector<char*> envp = trel::testsupport::CStrings(env_text);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends: while one stays open, read reports no end of file and the
  // loop below would run into its deadline even after the child has exited.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "spawn failed: " + std::to_string(rc);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are drained together; reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  while (open_fds > 0) {
    // The remaining time is recomputed on each pass, so steady output cannot extend the 30 s. When
    // poll times out it leaves both revents at zero, nothing is read, and the next pass kills the
    // child.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips. Testing revents for any bit also catches a
      // hang-up, which can arrive without POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, as after the SIGKILL above, fails WIFEXITED and keeps status -1, so
  // it cannot pass for an ordinary exit code.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // mkdtemp overwrites the six X in place, so it needs a writable string; dir_ keeps the
    // resulting path.
    std::string tmpl = (fs::temp_directory_path() / "tm-cmd-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~ProgramTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the program starts; a second call replaces the file.
  void WriteConfig(const std::string& text) { std::ofstream(fs::path(dir_) / "config.yaml") << text; }

  std::string dir_;
};

TEST_F(ProgramTest, MissingConfigFileEndsWithStatusOneAndOneLine) {
  RunResult r = RunProgram({"--config", dir_});
  EXPECT_EQ(r.status, 1) << r.err;
  // MatchesRegex has to match the whole text, so further output on stderr fails here. The next
  // check pins the directory, which would need escaping inside a pattern.
  EXPECT_THAT(r.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 读取配置错误, "
                                  "Config File \"config\" Not Found in \\[\"[^\"]*\"\\]\n"));
  EXPECT_THAT(r.err, HasSubstr("Config File \"config\" Not Found in [\"" + dir_ + "\"]"));
}

TEST_F(ProgramTest, UndecodableValueEndsWithStatusOne) {
  WriteConfig("serviceId: svc\n");
  // The text "2" has no unit, so it is no duration and decoding fails although the file itself is
  // fine.
  RunResult r = RunProgram({"--config=" + dir_}, {{"DRIVERGRPC.WAITTIME", "2"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" 配置解析错误:  error decoding 'DriverGrpc.WaitTime'"));
}

TEST_F(ProgramTest, HelpAndBadFlagsEndWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // empty: help, no problem line
  };
  const std::vector<Case> cases = {
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"--bogus"}, "unknown flag: --bogus\n"},
      {{"--config"}, "flag needs an argument: --config\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = RunProgram(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    // For the two help cases the problem is empty, so the usage has to be the very first output.
    EXPECT_THAT(r.err, ::testing::StartsWith(c.problem + "Usage of "));
    EXPECT_THAT(r.err, HasSubstr("      --config string      配置文件 (default \"./etc/\")\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProgramTest, LoadedConfigurationLogsTheVersion) {
  WriteConfig("serviceId: svc\ndriver: {id: d1, name: http}\n");
  RunResult r = RunProgram({"--config", dir_});
  EXPECT_THAT(r.out + r.err, HasSubstr("版本:  " TM_VERSION_TEXT));
  EXPECT_THAT(r.out + r.err, HasSubstr("执行指令"));
}

// The port comes from CONFIG_PORT, else "server.port"; every failure of
// these steps ends the process with status 1 after its error line (the
// text log escapes quotes). Runs stop at the etcd client (no endpoints)
// once the port is known.
TEST_F(ProgramTest, PortComesFromTheEnvironmentThenTheConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> env;  // CONFIG_PORT; nullopt: not set
    std::string server_port;         // "" leaves "server.port" out
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"env wins", "8080", "9000", "监听端口: 8080"},
      {"env trimmed", " 8081 ", "", "监听端口: 8081"},
      {"env zero falls back", "0", "9000", "监听端口: 9000"},
      {"config only", std::nullopt, "9001", "监听端口: 9001"},
      {"env empty", "", "9000", R"(解析环境变量监听端口 [CONFIG_PORT=] 失败, strconv.Atoi: parsing \"\": invalid syntax)"},
      {"env not a number", "80a", "9000",
       R"(解析环境变量监听端口 [CONFIG_PORT=80a] 失败, strconv.Atoi: parsing \"80a\": invalid syntax)"},
      {"env too large", "70000", "9000",
       R"(解析环境变量监听端口 [CONFIG_PORT=70000] 失败, strconv.Atoi: parsing \"70000\": value out of range)"},
      {"env zero and no config", "0", "", "未找到驱动监听端口配置"},
      {"nothing", std::nullopt, "", "未找到驱动监听端口配置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string yaml = "serviceId: svc\ndriver: {id: d1, name: http}\netcd: {password: etcd-secret}\n";
    if (!c.server_port.empty()) yaml += "server: {port: " + c.server_port + "}\n";
    WriteConfig(yaml);
    std::map<std::string, std::string> env;
    // An empty variable differs from an unset one: "" is parsed and fails, while nullopt falls
    // through to server.port.
    if (c.env) env["CONFIG_PORT"] = *c.env;
    RunResult r = RunProgram({"--config", dir_}, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.expected));
    if (c.env) {
      // The value is logged as it was read, before trimming: for " 8081 " the blanks are part of
      // the expected text.
      EXPECT_THAT(r.out + r.err, HasSubstr("从环境变量读取到监听端口: " + *c.env));
    }
    // rfind with position 0 is a prefix test. It picks the four cases that find a port; the other
    // expected texts start differently.
    if (c.expected.rfind("监听端口", 0) == 0) {
      // Past the port: the etcd settings are logged without the password,
      // and a section without endpoints fails the etcd client.
      EXPECT_THAT(r.out + r.err, HasSubstr("etcd config: {Endpoints:[] Username: Password: "));
      EXPECT_THAT(r.out + r.err, HasSubstr("创建 etcd 客户端失败, config = {Endpoints:[] "));
      EXPECT_THAT(r.out + r.err, HasSubstr("etcdclient: no available endpoints"));
    }
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("etcd-secret")));
  }
}

}  // namespace
