/*
 * Checks how an image text becomes something a back end can run: whether it names a Dockerfile,
 * which WASM hint that file carries, and what each tested kind of back end receives. The tests
 * climb in layers, from the path lookup and the parser on plain text, through reading a hint from
 * a real file, to the full resolution. Most are tables of input and wanted result, run by a loop
 * that prints the failing row. Tests of relative paths change the working directory of the whole
 * process, so their fixture puts it back afterwards.
 */
#include "driver/dockerfile_spec.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "proc/run_coro.hpp"
#include "support/scoped_env.hpp"

using kel_ctrl::AppError;
using kel_ctrl::test::TempDir;
namespace fs = std::filesystem;
namespace ds = kel_ctrl::driver::dockerfile_spec;

namespace {

// Creates missing parent folders and replaces an existing file, which lets the loops below reuse
// one path. Binary mode keeps the bytes exactly as given, including those that are not valid
// UTF-8.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs the test body with the working directory set to a scratch folder.
class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(tmp_.path());
    // Read back instead of taken from tmp_, because the system may report the folder with symbolic
    // links resolved, and the expected paths must match that form.
    cwd_ = fs::current_path();
  }
  // Leaves the scratch folder before tmp_ is destroyed.
  void TearDown() override { fs::current_path(old_); }

  TempDir tmp_;
  fs::path old_;
  fs::path cwd_;
};

// Dash form first, then dot form; the precedence rows below depend on this order.
constexpr ds::HintKeys kWasm{"tovvm-wasm-image", "tovvm.wasm.image"};

}  // namespace

// In this table a bare name matches in any letter case, but a path only when its last part is
// exactly Dockerfile, so app/dockerfile stays an ordinary image name. The dockerfile: prefix
// allows any file name, and with nothing after it means Dockerfile in the working directory.
TEST_F(InScratchDir, WhichSpecsNameADockerfile) {
  // Three of these names differ only in letter case, so the test needs a file system that keeps
  // them apart.
  for (auto name : {"Dockerfile", "dockerfile", "DOCKERFILE", "build/Dockerfile.dev", "app/Dockerfile"}) {
    write_file(cwd_ / name, "FROM scratch\n");
  }
  // A folder with the right name, for the row that must fail with "is not a file".
  fs::create_directories(cwd_ / "dir" / "Dockerfile");
  const std::string abs = (cwd_ / "app" / "Dockerfile").string();
  // An empty want with no error means a successful answer of "not a Dockerfile". A non-empty error
  // means the call must fail with exactly that message.
  struct Case { std::string spec; std::optional<fs::path> want; std::string error = {}; };
  const Case cases[] = {
      {"Dockerfile", cwd_ / "Dockerfile"},
      {" \tdockerfile\n", cwd_ / "dockerfile"},
      {"DOCKERFILE", cwd_ / "DOCKERFILE"},
      {"Dockerfiles", std::nullopt},
      {"dockerfile.dev", std::nullopt},
      {"Dockerfil", std::nullopt},
      {"", std::nullopt},
      {"dockerfile:", cwd_ / "Dockerfile"},
      {"dockerfile:  build/Dockerfile.dev ", cwd_ / "build/Dockerfile.dev"},
      {"Dockerfile:build/x", std::nullopt},  // the prefix is lower case only
      {"app/Dockerfile", cwd_ / "app/Dockerfile"},
      {abs, abs},
      {"app/dockerfile", std::nullopt},
      {"python:3.12", std::nullopt},
      {"dir/Dockerfile", std::nullopt, "Failed to create sandbox: Dockerfile path '" + (cwd_ / "dir/Dockerfile").string() + "' is not a file."},
      {"dockerfile:nope", std::nullopt, "Failed to create sandbox: Dockerfile not found at '" + (cwd_ / "nope").string() + "'."},
  };
  for (const auto& c : cases) {
    auto got = ds::resolve_dockerfile_path(c.spec);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.spec;
      EXPECT_EQ(got.error().kind(), AppError::Kind::SandboxCreationFailed);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.spec << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.spec;
    }
  }
}

// Removing the folder the process stands in makes the lookup of the working directory fail with
// "No such file or directory". TearDown still works, since it goes back to the path saved earlier.
TEST_F(InScratchDir, UnreadableWorkingDirectory) {
  fs::create_directory(cwd_ / "gone");
  fs::current_path(cwd_ / "gone");
  fs::remove(cwd_ / "gone");
  auto got = ds::resolve_dockerfile_path("Dockerfile");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Failed to create sandbox: Failed to resolve current directory for Dockerfile 'Dockerfile': "
            "No such file or directory");
  // The error is now about the missing file, which shows that the lookup got past the working
  // directory.
  EXPECT_TRUE(ds::resolve_dockerfile_path("/nowhere/Dockerfile").error().message().ends_with(
      "Dockerfile not found at '/nowhere/Dockerfile'."))
      << "an absolute path needs no working directory";
}

// The wanted order is dash label, dot label, dash comment, dot comment, whatever the order of the
// lines. In the first row the dot label comes earlier in the text, yet the result is "dash".
TEST(ExtractHintValue, LabelsCommentsAndPrecedence) {
  struct Case { std::string_view text; std::optional<std::string> want; };
  const Case cases[] = {
      // a dash-form label anywhere wins over an earlier dot-form label; any label over any comment
      {"LABEL tovvm.wasm.image=dot\nRUN x\nLABEL tovvm-wasm-image=dash", "dash"},
      {"# tovvm-wasm-image=comment\nLABEL tovvm.wasm.image=label", "label"},
      {"# tovvm.wasm.image = dot\n# tovvm-wasm-image: dash", "dash"},
      // instruction and key letter case are free in labels, exact in comments
      {"label TOVVM-WASM-IMAGE=x", "x"},
      {"# TOVVM-WASM-IMAGE=x", std::nullopt},
      {"#tovvm-wasm-image   :   spaced  ", "spaced"},
      {"# tovvm-wasm-image=\n# tovvm-wasm-image x\n  # tovvm-wasm-image=second", "second"},
      {"RUN echo # tovvm-wasm-image=x", std::nullopt},
      // continuation lines, ended by a line without a backslash or by a blank line
      {"LABEL a=1 \\\n    tovvm-wasm-image=m.wasm", "m.wasm"},
      {"LABEL a=1 \\\r\n tovvm-wasm-image=crlf\r\n", "crlf"},
      {"LABEL a=1 \\\n# note \\\n tovvm-wasm-image=v", "v"},
      {"LABEL a=1 \\\n\ntovvm-wasm-image=m", std::nullopt},
      // quoting
      {R"(LABEL tovvm-wasm-image="my module.wasm")", "my module.wasm"},
      {R"(LABEL a="x y" tovvm-wasm-image='it\'s "q"')", R"(it's "q")"},
      {R"(LABEL tovvm-wasm-image="open end)", "open end"},
      {R"(LABEL tovvm-wasm-image="ends\\)", R"(ends\)"},  // one backslash continues, one stays
      {"LABEL tovvm-wasm-image = spaced", "spaced"},
      // empty values are skipped and the search goes on
      {"LABEL tovvm-wasm-image=\nLABEL tovvm-wasm-image=\"\"\nLABEL tovvm-wasm-image=' '\n"
       "LABEL tovvm-wasm-image=later",
       "later"},
      // the old space-separated form gives nothing and loses the word after the key
      {"LABEL tovvm-wasm-image old.wasm", std::nullopt},
      {"LABEL tovvm-wasm-image tovvm-wasm-image=lost tovvm-wasm-image=kept", "kept"},
      // Unicode white space separates pairs
      {"LABEL\u00a0a=1\u2003tovvm-wasm-image=em", "em"},
      {"", std::nullopt},
  };
  // EXPECT instead of ASSERT, so one wrong row does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(ds::extract_hint_value(c.text, kWasm), c.want) << c.text;
}

// The key set counts before the label or comment form. For wasip2 the order is wasip2, asip2, then
// the general wasm keys, so a wasip2 comment gives p.wasm although an asip2 label is there. For
// wasix the asip2 label does not count at all, and the general comment gives w.wasm.
TEST(WasmHint, KeySetsAndValueResolution) {
  TempDir tmp;
  const fs::path app = tmp.path() / "app";
  const fs::path dockerfile = app / "Dockerfile";
  // An empty file is enough: the value "present" has neither a .wasm ending nor a ./ in front, and
  // is taken as a path because the file exists beside the Dockerfile.
  write_file(app / "present", "");
  struct Case { bool wasix; std::string text; std::string want; };
  // Values that look like files are joined to the Dockerfile's folder without being normalised, so
  // ./ and ../ stay in the result. Absolute paths and image names such as wasmer/bash come back as
  // written.
  const Case cases[] = {
      {true, "LABEL tovvm.wasix.image=\"mod.wasm\"", (app / "mod.wasm").string()},
      {true, "LABEL TOVVM.WASIX.IMAGE=mod.wasm", (app / "mod.wasm").string()},
      {true, "# tovvm-wasm-image=w.wasm\nLABEL tovvm-asip2-image=a.wasm", (app / "w.wasm").string()},
      {false, "# tovvm-wasm-image=w.wasm\n# tovvm.wasip2.image=p.wasm\nLABEL tovvm-asip2-image=a.wasm",
       (app / "p.wasm").string()},
      {false, "# tovvm-wasm-image=w.wasm\n# tovvm-asip2-image=a.wasm", (app / "a.wasm").string()},
      {false, "LABEL tovvm-wasm-image=\"my module.wasm\"", (app / "my module.wasm").string()},
      {false, "# tovvm-wasm-image: library/app:1", "library/app:1"},
      {false, "LABEL tovvm-wasm-image=wasmer/bash", "wasmer/bash"},
      {false, "LABEL tovvm-wasm-image=present", (app / "present").string()},
      {false, "LABEL tovvm-wasm-image=MOD.WASM", (app / "MOD.WASM").string()},
      {false, "LABEL tovvm-wasm-image=.wasm", ".wasm"},  // a leading dot is no extension
      {false, "LABEL tovvm-wasm-image=./run", (app / "./run").string()},
      {false, "LABEL tovvm-wasm-image=../lib/x", (app / "../lib/x").string()},
      {false, "LABEL tovvm-wasm-image=/opt/m.wasm", "/opt/m.wasm"},
  };
  for (const auto& c : cases) {
    // The same Dockerfile is rewritten for each row, so the rows cannot influence one another.
    write_file(dockerfile, c.text);
    auto got = ds::resolve_wasm_hint_from_dockerfile(dockerfile, c.wasix);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(WasmHint, Failures) {
  TempDir tmp;
  const fs::path df = tmp.path() / "Dockerfile";
  const std::string p = df.string();
  // No text at all means that the Dockerfile must not exist, which is different from an empty one.
  struct Case { std::optional<std::string> text; bool wasix; std::string want; };
  const Case cases[] = {
      {"FROM scratch\n# TOVVM-WASIX-IMAGE=mod.wasm\nLABEL tovvm-asip2-image=a.wasm", true,
       "Dockerfile '" + p + "' does not include a WASM hint for backend 'wasix'. Add LABEL 'tovvm-wasix-image' "
       "(or 'tovvm-wasm-image'), or comment hint '# tovvm-wasix-image=path/to/module.wasm' as fallback."},
      {"LABEL tovvm-wasix-image=x.wasm", false,
       "Dockerfile '" + p + "' does not include a WASM hint for backend 'wasip2'. Add LABEL 'tovvm-wasip2-image' "
       "(or 'tovvm-wasm-image'), or comment hint '# tovvm-wasip2-image=path/to/module.wasm' as fallback."},
      {"LABEL tovvm-wasm-image=caf\xff.wasm", false,
       "Failed to read Dockerfile '" + p + "': stream did not contain valid UTF-8"},
      {std::nullopt, false, "Failed to read Dockerfile '" + p + "': No such file or directory"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row wrote; the last row writes nothing and needs the file to be
    // missing.
    fs::remove(df);
    if (c.text) write_file(df, *c.text);
    auto got = ds::resolve_wasm_hint_from_dockerfile(df, c.wasix);
    ASSERT_FALSE(got) << c.text.value_or("(no file)");
    EXPECT_EQ(got.error().kind(), AppError::Kind::SandboxCreationFailed);
    // The table leaves out the prefix that all these errors share.
    EXPECT_EQ(got.error().message(), "Failed to create sandbox: " + c.want);
  }
}

// The folder name holds a byte that is not valid UTF-8. The Dockerfile is still found and read
// under its real name; in the returned text the byte 0xff becomes U+FFFD.
TEST(WasmHint, DirectoryThatIsNotUtf8IsRepairedInTheResult) {
  TempDir tmp;
  const fs::path app = tmp.path() / "caf\xff";
  write_file(app / "Dockerfile", "LABEL tovvm-wasm-image=m.wasm");
  auto got = ds::resolve_wasm_hint_from_dockerfile(app / "Dockerfile", true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp.path().string() + "/caf\uFFFD/m.wasm");
}

// The Dockerfile is looked up before the kind of back end matters, so a missing one fails even for
// Msb, which otherwise gets its text back unchanged, spaces included. The WASM kinds get the
// module path from the hint, and the container kinds go on to a docker build.
TEST(ResolveImageForBackend, PassThroughHintsAndBuildsNeedDocker) {
  TempDir tmp;
  const std::string df = (tmp.path() / "app" / "Dockerfile").string();
  write_file(df, "LABEL tovvm-wasm-image=m.wasm");
  const std::string module = (tmp.path() / "app" / "m.wasm").string();
  // No `docker` on the search path: the container kinds cannot build.
  kel_ctrl::test::ScopedEnv path("PATH", (tmp.path() / "no-bin").string());
  using kel_ctrl::driver::BackendType;
  // For a row that fails, want holds the error message instead of the resolved image.
  struct Case { std::string spec; BackendType backend; std::string want; bool fails = false; };
  const Case cases[] = {
      {"  python:3.12 ", BackendType::WasiP2, "  python:3.12 "},  // no Dockerfile: exactly as given
      {"wasmer/bash", BackendType::Docker, "wasmer/bash"},
      {" " + df + " ", BackendType::WasiP2, module},
      {df, BackendType::Wasix, module},
      {df, BackendType::SandboxExec, df},  // other kinds run the image text itself
      {" " + df, BackendType::Msb, " " + df},
      {"/missing/Dockerfile", BackendType::Msb, "Failed to create sandbox: Dockerfile not found at '/missing/Dockerfile'.", true},
      {df, BackendType::Docker, "Failed to create sandbox: Failed to run docker CLI for Dockerfile workflow: No such file or directory", true},
      {df, BackendType::AppleVf, "Failed to create sandbox: Failed to run docker CLI for Dockerfile workflow: No such file or directory", true},
  };
  for (const auto& c : cases) {
    auto got = kel_ctrl::test::run_coro([&] { return ds::resolve_image_for_backend(c.spec, "sb-1a2b3c4d", c.backend); });
    if (!c.fails) {
      ASSERT_TRUE(got) << c.spec << " " << kel_ctrl::driver::display_text(c.backend) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.spec << " " << kel_ctrl::driver::display_text(c.backend);
      // Rows that succeed end here; the checks below are for errors.
      continue;
    }
    ASSERT_FALSE(got) << c.spec << " " << kel_ctrl::driver::display_text(c.backend);
    EXPECT_EQ(got.error().kind(), AppError::Kind::SandboxCreationFailed);
    EXPECT_EQ(got.error().message(), c.want);
    // a missing build is the caller's request, not a refused VM configuration (that is 503)
    EXPECT_EQ(got.error().status(), 400u);
  }
}
