// Bad input never crashes a reader: truncated, mutated and random documents, and deep nesting.
#include <gtest/gtest.h>

#include <random>

#include "codec/reader.hpp"
#include "driver/backend_type.hpp"
#include "models/enums.hpp"
#include "models/records.hpp"

namespace kel_ctrl::codec {
namespace {

// Two sample documents, one JSON and one YAML, are cut short, altered at random or replaced by
// noise, then read as several target types. A read may succeed or fail, but a failure must carry a
// message, and building its detail text must work too. The nesting test builds its own inputs, and
// for JSON it also pins the exact refusal.
const std::string kJson =
    R"({"command": "sh", "args": ["-c", "echo \"hi\" \u00e9\ud83d\ude80"], "env": {"A": "1", "B": null},
        "mounts": [{"hostPath": "/h", "sandbox_path": "/w", "read_only": true}], "n": [1, -2, 3.5e-3, 1e300]})";
const std::string kYaml =
    "command: sh\nargs:\n  - -c\n  - 'echo hi'\nenv: {A: \"1\", B: ~}\nmounts:\n  - &m {hostPath: /h, sandbox_path: /w}\n"
    "  - *m\nextra: |\n  block\n  text\n? [complex, key]\n: value\n";

// Every reader outcome must be a value or a refusal with a message.
template <class T>
void expect_total(const Decoded<T>& r, std::string_view input) {
  // A successful read is accepted without looking at the value, since a mutation can leave the
  // document valid.
  if (!r) {
    EXPECT_FALSE(r.error().message.empty()) << input;
    (void)r.error().detail();
  }
}

// The same text goes to a record, a list, an optional enum and a memory input, so readers also
// meet documents of the wrong shape.
void read_all_json(std::string_view text) {
  expect_total(read_json<models::ExecuteCommandRequest>(text), text);
  expect_total(read_json<models::MountConfig>(text), text);
  expect_total(read_json<std::vector<models::PortMapping>>(text), text);
  expect_total(read_json<std::optional<driver::BackendType>>(text), text);
  expect_total(read_json<models::MemoryInput>(text), text);
}

void read_all_yaml(std::string_view text) {
  expect_total(read_yaml<models::ExecuteCommandRequest>(text), text);
  expect_total(read_yaml<std::vector<models::MountConfig>>(text), text);
  expect_total(read_yaml<models::SandboxType>(text), text);
}

TEST(CodecFuzz, TruncatedDocuments) {
  for (std::size_t n = 0; n <= kJson.size(); ++n) read_all_json(std::string_view(kJson).substr(0, n));
  for (std::size_t n = 0; n <= kYaml.size(); ++n) read_all_yaml(std::string_view(kYaml).substr(0, n));
}

TEST(CodecFuzz, MutatedAndRandomDocuments) {
  // A fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 rng(20260101);
  // Punctuation of both formats is mixed with the letters of true, false and null, and with bytes
  // that are broken UTF-8 unless they happen to pair up.
  const std::string alphabet = "{}[]:,\"\\ \n\t-+.0123456789eEtrufalsn~&*!|>?#'abcu\xc3\xa9\xff\x00";
  auto pick = [&] { return alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)]; };
  for (int round = 0; round < 3000; ++round) {
    std::string json = kJson, yaml = kYaml;
    // Each round overwrites one to four positions, for example one in round 0 and four in round 3.
    // Characters are replaced, never inserted, so the size stays fixed and size() - 1 remains a
    // valid upper bound.
    for (int k = 0; k < 1 + round % 4; ++k) {
      json[std::uniform_int_distribution<std::size_t>(0, json.size() - 1)(rng)] = pick();
      yaml[std::uniform_int_distribution<std::size_t>(0, yaml.size() - 1)(rng)] = pick();
    }
    read_all_json(json);
    read_all_yaml(yaml);
    // Length 0 is possible, so empty input is covered here as well.
    std::string garbage(std::uniform_int_distribution<std::size_t>(0, 64)(rng), '\0');
    for (auto& c : garbage) c = pick();
    read_all_json(garbage);
    read_all_yaml(garbage);
  }
}

TEST(CodecFuzz, DeepNesting) {
  for (std::string_view open : {"[", "{\"a\":", "[{\"command\":"}) {
    std::string deep;
    for (int i = 0; i < 50000; ++i) deep += open;
    auto r = read_json<models::ExecuteCommandRequest>(deep);
    ASSERT_FALSE(r);
    // The brackets are never closed, so this message rather than an end-of-input one shows that
    // the reader stops at its depth limit before reaching the end of the text.
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
  std::string flow(50000, '[');
  expect_total(read_yaml<models::ExecuteCommandRequest>(flow), "deep flow");
  std::string block;
  // Level i is indented by i spaces, which makes every key a child of the one before and the whole
  // text about 4.5 MB. A short label is passed as the input so that a failure does not print it.
  for (int i = 0; i < 3000; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  expect_total(read_yaml<models::ExecuteCommandRequest>(block), "deep block");
}

}  // namespace
}  // namespace kel_ctrl::codec
