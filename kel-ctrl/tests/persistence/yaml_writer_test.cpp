// The YAML text of value trees: layout, and what an independent reader makes of it.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "persistence/yaml_writer.hpp"
#include "support/pyyaml.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::persistence {
namespace {

using Json = nlohmann::ordered_json;

// Each tree is checked twice: against the exact text, which fixes the layout, and through PyYAML,
// which shows that the text means the same value.
TEST(YamlWriter, NestedShapesReadBackByAnIndependentReader) {
  struct Case {
    Json value;
    std::string want;
  };
  // Lists sit at their key's own indent and empty containers stay inline. The key n is quoted
  // because YAML 1.1 lists it as a boolean, 1e20 gains a point and a signed exponent so that it
  // reads as a float, and "8080:80" is quoted to stay a string.
  const Case cases[] = {
      {Json::parse(R"({"a":[[1,[2,3]],{"k":{"x":[]}},[]],"b":{"c":{"d":{}}}})"),
       "a:\n- - 1\n  - - 2\n    - 3\n- k:\n    x: []\n- []\nb:\n  c:\n    d: {}\n"},
      {Json::parse(R"({"f":[1.5,-2.0,1e20,0.1],"n":-7,"t":true})"),
       "f:\n- 1.5\n- -2.0\n- 1.0e+20\n- 0.1\n\"n\": -7\nt: true\n"},
      {Json::parse(R"([{"a":1,"b":[{"c":null}]},"x"])"), "- a: 1\n  b:\n  - c: null\n- x\n"},
      {Json::object(), "{}\n"},
      {Json("8080:80"), "\"8080:80\"\n"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    auto text = to_yaml_text(c.value);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.want);
    auto file = dir.path() / "doc.yaml";
    std::ofstream(file, std::ios::binary) << *text;
    auto loaded = test::pyyaml_as_json(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Json::parse(*loaded), c.value) << *text;
  }
  // The byte 0xc3 opens a two-byte sequence that never ends. It stands in a key, so keys are
  // checked as well as values.
  EXPECT_EQ(to_yaml_text(Json{{"k\xc3", "v"}}).error(), "text is not valid UTF-8");
}

}  // namespace
}  // namespace kel_ctrl::persistence
