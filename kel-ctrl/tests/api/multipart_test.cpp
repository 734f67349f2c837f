// The multipart/form-data reader: boundaries, part headers, where a malformed body fails, the
// text decoding of fields, agreement with Python's own MIME parser, and hostile input.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/multipart.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

using api::multipart::boundary_of;
using api::multipart::decode_text;
using api::multipart::Reader;

TEST(MultipartBoundary, ContentTypesTable) {
  struct Case {
    const char* type;
    std::optional<std::string> boundary;
  };
  // A null boundary means the type is refused: not form-data, no boundary or an empty one, an open
  // quote, a control character, or a space at the end. Parameter names match in any case, and a
  // quoted value may hold spaces and colons.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=a\x01", std::nullopt},
      {"multipart/form-data; boundary=\"trailing \"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(boundary_of(c.type), c.boundary);
  }
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is the first length refused.
  EXPECT_EQ(boundary_of("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
  EXPECT_EQ(boundary_of("multipart/form-data; boundary=" + std::string(70, 'x')), std::string(70, 'x'));
}

// The outcome of reading one body. Parts read before a failure stay in the list, so a test can
// check both how far the reader got and which call stopped it.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> parts;  // name (or "-") and content
  std::string failed_at;  // "" when the body parsed; else "next" or "content"
};

// Drives the reader as a caller must: next_part first, then content for that part, until the end
// or the first error. The boundary is passed without its leading dashes.
Parsed parse(std::string_view body, std::string boundary = "XyZ") {
  Parsed out;
  Reader reader(body, std::move(boundary));
  while (true) {
    auto part = reader.next_part();
    // An empty outer result is a malformed body; a filled outer result with an empty inner one is
    // the normal end.
    if (!part) {
      out.failed_at = "next";
      return out;
    }
    if (!*part) return out;
    auto content = reader.content();
    if (!content) {
      out.failed_at = "content";
      return out;
    }
    out.parts.emplace_back((*part)->name.value_or("-"), std::string(*content));
  }
}

TEST(MultipartReader, BodiesTable) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string failed_at;
  };
  // Ends with the blank line that closes the headers, so whatever is appended next is content.
  const std::string a = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  // Binary content is built with an explicit length because a plain literal would stop at its NUL.
  // In the CRLF case "--Xy" is only the start of the delimiter and stays content. With "--XyZjunk"
  // the first part still closes and is kept, and the following next_part call fails on the junk.
  const Case cases[] = {
      {"two fields", "--XyZ\r\n" + a + "1\r\n--XyZ\r\nContent-Disposition: form-data; name=b; filename=\"x.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" + std::string("\x00\x01", 2) + "\r\n--XyZ--\r\n",
       {{"a", "1"}, {"b", std::string("\x00\x01", 2)}}, ""},
      {"preamble and epilogue", "ignored\r\n--XyZ\r\n" + a + "v\r\n--XyZ--epilogue", {{"a", "v"}}, ""},
      {"padding after the delimiter", "--XyZ  \r\n" + a + "v\r\n--XyZ--", {{"a", "v"}}, ""},
      {"content holding CRLF and dashes", "--XyZ\r\n" + a + "x\r\n--Xy\r\n-\r\n--XyZ--", {{"a", "x\r\n--Xy\r\n-"}}, ""},
      {"empty content", "--XyZ\r\n" + a + "\r\n--XyZ--", {{"a", ""}}, ""},
      {"part without disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nq\r\n--XyZ--", {{"-", "q"}}, ""},
      {"quoted name with escapes", "--XyZ\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nq\r\n--XyZ--",
       {{"a\"b", "q"}}, ""},
      {"no delimiter at all", "just text", {}, "next"},
      {"content never closed", "--XyZ\r\n" + a + "truncated", {}, "content"},
      {"headers never closed", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n", {}, "next"},
      {"header line without colon", "--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--", {}, "next"},
      {"garbage after the delimiter", "--XyZ\r\n" + a + "x\r\n--XyZjunk\r\n" + a + "y\r\n--XyZ--", {{"a", "x"}},
       "next"},
      {"bad disposition parameters", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--", {},
       "next"},
      {"oversized header block", "--XyZ\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--XyZ--", {}, "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse(c.body);
    EXPECT_EQ(got.parts, c.parts);
    EXPECT_EQ(got.failed_at, c.failed_at);
  }
}

TEST(MultipartReader, PartCountIsBounded) {
  std::string body;
  // The loop includes kMaxParts itself, so the body holds one part more than allowed. Each part
  // has an empty header block and the content "x".
  for (std::size_t i = 0; i <= api::multipart::kMaxParts; ++i) body += "--XyZ\r\n\r\nx\r\n";
  body += "--XyZ--";
  auto got = parse(body);
  // The extra part is refused by next_part, and the kMaxParts parts before it are kept.
  EXPECT_EQ(got.failed_at, "next");
  EXPECT_EQ(got.parts.size(), api::multipart::kMaxParts);
}

TEST(MultipartText, CharsetsTable) {
  struct Case {
    std::string bytes;
    std::optional<std::string> charset;
    std::string text;
  };
  // The byte e9 is a whole letter in Latin-1 and becomes c3 a9, but in UTF-8 it opens a sequence
  // that never finishes, so U+FFFD (ef bf bd) takes its place. An unknown charset gives the same
  // result as none. In Shift_JIS, 82 a0 is one character, while 82 alone lacks its second byte.
  const Case cases[] = {
      {"caf\xc3\xa9", std::nullopt, "caf\xc3\xa9"},
      {"caf\xe9", std::string("iso-8859-1"), "caf\xc3\xa9"},
      {"caf\xe9", std::nullopt, "caf\xef\xbf\xbd"},  // not UTF-8: replaced
      {"caf\xe9", std::string("no-such-charset"), "caf\xef\xbf\xbd"},
      {"\x82\xa0", std::string("shift_jis"), "\xe3\x81\x82"},
      {"a\x82", std::string("shift_jis"), "a\xef\xbf\xbd"},  // cut-off sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset.value_or("(none)"));
    EXPECT_EQ(decode_text(c.bytes, c.charset), c.text);
  }
}

// Bodies built by Python's email package and by hand read the same as Python's MIME parser
// reads them.
TEST(MultipartReader, AgreesWithPythonsParser) {
  TempDir dir;
  const auto script = dir.path() / "mp.py";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before python3 runs. The script puts a Content-Type header in front of each body, since
  // Python's parser takes the boundary from there.
  std::ofstream(script) << R"PY(
import json, sys
from email.parser import BytesParser
from email import policy
bodies = json.load(open(sys.argv[1]))
out = []
for b in bodies:
    raw = bytes.fromhex(b["body"])
    msg = BytesParser(policy=policy.HTTP).parsebytes(
        b"Content-Type: multipart/form-data; boundary=\"" + b["boundary"].encode() + b"\"\r\n\r\n" + raw)
    parts = []
    for p in msg.iter_parts():
        parts.append([p.get_param("name", header="content-disposition") or "-",
                      p.get_payload(decode=True).hex()])
    out.append(parts)
json.dump(out, open(sys.argv[2], "w"))
)PY";
  struct Body {
    std::string boundary;
    std::string body;
  };
  // The first file ends in a newline of its own, which must survive when the CRLF before the
  // delimiter is taken off. The last boundary uses punctuation that needs quoting in a header, and
  // its part is empty.
  std::vector<Body> bodies = {
      {"XyZ", "--XyZ\r\nContent-Disposition: form-data; name=\"mount_path\"\r\n\r\n/workspace\r\n"
              "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.py\"\r\n"
              "Content-Type: text/x-python\r\n\r\nprint(1)\n\r\n--XyZ--\r\n"},
      {"------------------------d74496d66958873e",
       "--------------------------d74496d66958873e\r\nContent-Disposition: form-data; name=\"file_path\"\r\n\r\n"
       "src/main.py\r\n--------------------------d74496d66958873e--\r\n"},
      {"a'()+_,-./:=?", "--a'()+_,-./:=?\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n\r\n--a'()+_,-./:=?--"},
  };
  // Random binary payloads that do not hold the delimiter.
  std::mt19937 rng(7);
  // The generator's fixed seed gives the same five payloads on every run, with boundaries q0 to
  // q4.
  for (int i = 0; i < 5; ++i) {
    // Lengths run from 0 to 299, so an empty payload is possible.
    std::string payload(static_cast<std::size_t>(rng() % 300), '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng() % 256);
    bodies.push_back({"q" + std::to_string(i), "--q" + std::to_string(i) +
                                                   "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\n" +
                                                   payload + "\r\n--q" + std::to_string(i) + "--\r\n"});
  }
  auto hex = [](std::string_view s) {
    std::string out;
    char buf[3];
    // Taking each byte as unsigned matters: a negative char would be sign-extended and print as
    // ffffffe9 instead of e9, which does not fit the three-byte buffer.
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  };
  nlohmann::json in = nlohmann::json::array();
  // Bodies travel as hex because JSON strings must be UTF-8, and dump throws on the random bytes.
  for (const auto& b : bodies) in.push_back({{"boundary", b.boundary}, {"body", hex(b.body)}});
  std::ofstream(dir.path() / "in.json") << in.dump();
  const std::string cmd = "python3 " + script.string() + " " + (dir.path() / "in.json").string() + " " +
                          (dir.path() / "out.json").string();
  // A missing python3 or an error in the script ends the test here, before out.json is read.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto theirs = nlohmann::json::parse(std::ifstream(dir.path() / "out.json"));
  ASSERT_EQ(theirs.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    auto ours = parse(bodies[i].body, bodies[i].boundary);
    ASSERT_EQ(ours.failed_at, "");
    // The sizes must match before the loop below uses our index on Python's list.
    ASSERT_EQ(ours.parts.size(), theirs[i].size());
    for (std::size_t j = 0; j < ours.parts.size(); ++j) {
      EXPECT_EQ(ours.parts[j].first, theirs[i][j][0].get<std::string>());
      EXPECT_EQ(hex(ours.parts[j].second), theirs[i][j][1].get<std::string>());
    }
  }
}

// Mutated bodies never crash the reader nor read outside the body.
TEST(MultipartReader, MutatedBodiesAreHandled) {
  const std::string seed =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"f\"\r\nContent-Type: text/plain; "
      "charset=latin1\r\n\r\nvalue\r\n--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n\r\n--XyZ--\r\n";
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string body = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which suits an insert at the end but not an overwrite,
      // hence the checks below. Adding one also avoids a modulo by zero if the edits have emptied
      // the body.
      const std::size_t at = rng() % (body.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < body.size()) body.erase(at, 1 + rng() % 8);
          break;
        case 1:
          body.insert(at, 1, static_cast<char>(rng() % 256));
          break;
        default:
          if (at < body.size()) body[at] = static_cast<char>(rng() % 256);
      }
    }
    // Whether the body parsed is left unchecked, since a mutation can leave it valid or break it.
    auto got = parse(body);
    for (const auto& [name, content] : got.parts) {
      // Content is a stretch of the body, so a longer one would mean the reader ran past its end.
      EXPECT_LE(content.size(), body.size());
      (void)decode_text(content, std::string("latin1"));
    }
  }
}

}  // namespace
}  // namespace kel_ctrl::test
