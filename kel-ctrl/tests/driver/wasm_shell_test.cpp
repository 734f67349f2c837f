// The shell module of the WebAssembly back ends on the real engine (the wasmer stand-in running
// it as `wasmer/bash` with a mounted folder): its command-line language, one case a run.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/child.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"
#include "support/wasm_engines.hpp"

namespace kel_ctrl::test {
namespace {

struct Ran {
  std::string out, err;
  // Stays -1 when the run failed or ended without an exit code.
  int code = -1;
};

class WasmShell : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!wasm_engines_built(why)) {
      SKIP_MISSING() << why;
    }
    // The first line is 4 bytes with its newline, which is the count the `head | wc` row expects.
    std::ofstream(dir.path() / "two") << "one\ntwo\n";
  }

  // Each call starts a new shell process, so variables and the working directory are lost between
  // calls, but files in `dir` remain. Rows that create files therefore remove them, or a later
  // `ls` would list more than it expects.
  Ran sh(const std::string& script) {
    proc::Command cmd;
    cmd.program = wasm_runtime("wasmer");
    cmd.args = {"run", "wasmer/bash", "--volume", dir.path().string() + ":/d", "--", "-lc", script};
    // Reaches the engine process, not the script: the row with `$HOME-x` expects just `-x`.
    cmd.inherit_env = true;
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Pipe;
    auto got = run_awaitable(io, proc::run(std::move(cmd)));
    // Puts the launch error where the assertions print stderr, so a failed case shows its cause.
    if (!got) return {"", got.error().message(), -1};
    return {got->out, got->err, got->status.code_or(-1)};
  }

  boost::asio::io_context io;
  TempDir dir;
};

TEST_F(WasmShell, Language) {
  struct Case {
    std::string script;
    std::string out;
    int code = 0;
  };
  // `&&` and `||` have equal rank and group from the left, so `true || echo x && echo z` prints
  // `z`. Redirections apply from left to right: in `echo oops 2>&1 >&2`, stderr joins the pipe
  // first and stdout then follows it, so `wc -c` counts 5 bytes. `A=local env` sets the variable
  // for that one command, hence `unset` afterwards.
  for (const auto& c : std::vector<Case>{
           {"echo a; echo b", "a\nb\n"},
           {"false && echo no; true && echo yes; false || echo alt", "yes\nalt\n"},
           {"false && echo x || echo y", "y\n"},
           {"true || echo x && echo z", "z\n"},
           {"cat /d/two | head -n 1 | wc -c", "4\n"},
           {"echo 'it''s' \"q\\\"$HOME-x\" a\\ b", "its q\"-x a b\n"},
           {"X=1; export Y=2; echo $X${Y}${Z:-3}", "123\n"},
           {"A=local env | wc -l; echo ${A:-unset}", "1\nunset\n"},
           {"false; echo $?", "1\n"},
           {"echo $(echo in)side", "inside\n"},
           {"cd /d && echo one > f1 && echo more >> f1 && cat < f1 && ls f* && rm f1", "one\nmore\nf1\n"},
           {"echo err >&2 2>&1; echo oops 2>&1 >&2 | wc -c", "5\n"},
           {"cd /d; mkdir -p x/y; touch x/y/z; cp -r x w; mv w v; ls v/y; rm -r x v; ls", "z\ntwo\n"},
           {"test -f /d/two && [ 3 -gt 2 ] && [ ! -d /d/two ] && echo ok", "ok\n"},
           {"printf '%s=%d;' a 1 b 2; printf '\\n'", "a=1;b=2;\n"},
           {"sleep 0.01; exit 7", "", 7},
           {"nosuch a b", "", 127},
           {"echo \"unterminated", "", 2},
           // A quote the lexer closed inside `${...}` is literal text to the end of the word.
           {"echo ${Y':$'x", ":$x\n"},
       }) {
    auto r = sh(c.script);
    EXPECT_EQ(r.out, c.out) << c.script << "\nstderr: " << r.err;
    EXPECT_EQ(r.code, c.code) << c.script << "\nstderr: " << r.err;
  }
  // The table doesn't compare stderr, so the text of an unknown command is checked here.
  EXPECT_EQ(sh("nosuch").err, "sh: nosuch: not found\n");
}

TEST_F(WasmShell, ReadsLinesFromStandardInputUntilExit) {
  proc::Command cmd;
  cmd.program = wasm_runtime("wasmer");
  // With no `-lc`, the shell takes its script from standard input.
  cmd.args = {"run", "wasmer/bash"};
  cmd.inherit_env = true;
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(io.get_executor(), cmd);
  ASSERT_TRUE(child) << child.error().message();
  proc::CollectOptions opts;
  // A line is left after `exit 3` on purpose: its missing output and the code 3 show that the
  // shell stops there.
  opts.input = "echo first\nexit 3\necho never\n";
  auto out = run_awaitable(io, child->collect(std::move(opts)));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "first\n");
  EXPECT_EQ(out->status.code_or(-1), 3);
}

}  // namespace
}  // namespace kel_ctrl::test
