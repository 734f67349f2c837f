/*
 * Pins the text that commands, replies and error codes have on the wire, mostly by comparing with
 * literal strings. Values are built, written as JSON text, then read back through the matching
 * parser, so the writer and the reader are held to the same form. Separate tests feed the parsers
 * altered text to fix what is tolerated and what is refused. The tests share no state; the
 * envelope ones start from a fresh copy of one fixed value.
 */
#include "command_queue/messages.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace kel_ctrl::command_queue {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Absent, empty and all-blank ids fall back to "default". Blank includes the non-ASCII spaces
// U+3000 and U+00A0, so an ASCII-only trim would fail the fourth case. Spaces inside an id are
// kept.
TEST(ResolveBackendId, TrimsOrDefaults) {
  struct Case { std::optional<std::string_view> in; std::string_view want; };
  for (auto [in, want] : std::array<Case, 6>{{{std::nullopt, "default"},
                                              {"", "default"},
                                              {" \t\r\n ", "default"},
                                              {"\u3000\u00a0", "default"},
                                              {"  two words\t", "two words"},
                                              {"b1", "b1"}}}) {
    // An empty optional must not be dereferenced, so the failure text needs a placeholder for it.
    EXPECT_EQ(resolve_backend_id(in), want) << (in ? *in : "<absent>");
  }
}

// In NATS a closing ">" matches one or more further tokens, so the b1 filter takes in the three
// command subjects above it but no other backend's. The consumer name is joined with hyphens
// because JetStream does not accept dots there.
TEST(Subjects, CarryTheBackendId) {
  EXPECT_EQ(cmd_subject("b1", kCommandCreate), "kel.cmd.b1.create");
  EXPECT_EQ(cmd_subject("b1", kCommandCreateFromArchive), "kel.cmd.b1.create_from_archive");
  EXPECT_EQ(cmd_subject("b1", kCommandDelete), "kel.cmd.b1.delete");
  EXPECT_EQ(cmd_subject_filter("b1"), "kel.cmd.b1.>");
  EXPECT_EQ(evt_subject_created("b1"), "kel.evt.b1.created");
  EXPECT_EQ(evt_subject_deleted("b1"), "kel.evt.b1.deleted");
  EXPECT_EQ(evt_subject_failed("b1"), "kel.evt.b1.failed");
  EXPECT_EQ(worker_consumer_name("b1"), "kel-ctrl-worker-b1");
}

// Puts an underscore before each ASCII capital except a leading one: "MountError" becomes
// "mount_error" and "S3Error" becomes "s3_error". A run of capitals is split letter by letter, so
// "IOError" would give "i_o_error".
std::string snake_case(std::string_view camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += char(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Every kind travels as its code and comes back answering with the same status and text.
TEST(ErrorCodes, EveryKindRoundTrips) {
  // Collects the distinct codes. If two kinds shared one, the set would end up smaller than
  // kKindCount and the last check would fail.
  std::set<std::string> codes;
  // The cast relies on the kinds being numbered from 0 without gaps up to kKindCount - 1.
  for (std::size_t i = 0; i < AppError::kKindCount; ++i) {
    const auto kind = static_cast<AppError::Kind>(i);
    // This kind is built from a size, not from text. The others get a text with double quotes in
    // it, so the trip also exercises JSON escaping.
    const AppError sent = kind == AppError::Kind::FileTooLarge ? AppError::file_too_large(4096)
                                                               : AppError(kind, "sb-1 \"x\"");
    // The one exception to the naming rule: snake_case would give "path_traversal_error", but the
    // code has no "_error" ending.
    const std::string want_code = kind == AppError::Kind::PathTraversalError
                                      ? "path_traversal"
                                      : snake_case(error::kind_name(kind));
    const CommandError wire = to_command_error(sent);
    EXPECT_EQ(wire.code, want_code);
    EXPECT_EQ(wire.message, sent.message());
    codes.insert(wire.code);

    // Through the reply's JSON text, as the dispatcher receives it.
    auto text = to_json_text(to_json(CommandReply{ErrReply{wire}}));
    ASSERT_TRUE(text) << text.error();
    auto reply = parse_reply(*text);
    ASSERT_TRUE(reply) << reply.error();
    const AppError got = from_command_error(std::get<ErrReply>(*reply).error);
    EXPECT_EQ(got.kind(), kind) << want_code;
    EXPECT_EQ(got.status(), sent.status()) << want_code;
    // The size does not survive the trip: 4096 goes out and 0 comes back. Full equality therefore
    // cannot be asked for, and only the kind, the status and the zero-size message are checked.
    if (kind == AppError::Kind::FileTooLarge) {
      EXPECT_EQ(got.message(), "File too large: 0 bytes");
    } else {
      EXPECT_EQ(got, sent) << want_code;
    }
  }
  EXPECT_EQ(codes.size(), AppError::kKindCount);
}

// Codes are matched exactly, so a different case, an empty code or an unknown one becomes `other`
// with the message kept. "backend_mismatch" has no kind of its own and is read as an invalid
// request. A message may arrive with or without its kind's prefix; both give the same kind of
// error.
TEST(ErrorCodes, ReadingCodes) {
  struct Case { std::string code, message; AppError want; };
  const std::vector<Case> cases = {
      {"backend_mismatch", "command targeted x", AppError::invalid_request("command targeted x")},
      {"Sandbox_Not_Found", "m", AppError::other("m")},
      {"", "m", AppError::other("m")},
      {"no_such_code", "m", AppError::other("m")},
      {"other", "plain", AppError::other("plain")},
      // The prefix goes once; a second copy was part of the message.
      {"sandbox_not_found", "Sandbox not found: Sandbox not found: sb-1",
       AppError::sandbox_not_found("Sandbox not found: sb-1")},
      {"sandbox_not_found", "sb-2", AppError::sandbox_not_found("sb-2")},
      {"sandbox_creation_failed", "Failed to create sandbox: missing com.apple.security.virtualization",
       AppError::sandbox_creation_failed("missing com.apple.security.virtualization")},
  };
  for (const auto& c : cases) {
    AppError got = from_command_error({c.code, c.message});
    EXPECT_EQ(got, c.want) << c.code << " " << c.message;
    EXPECT_EQ(got.status(), c.want.status()) << c.code;
  }
  // The prefix belongs to the kind, so it appears even though the wire message had none. `other`
  // has no prefix, and its text goes out unchanged.
  EXPECT_EQ(from_command_error({"backend_mismatch", "m"}).message(), "Invalid request: m");
  EXPECT_EQ(to_command_error(AppError::other("bare")), (CommandError{"other", "bare"}));
}

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. 500'000'000
// ns gives ".500", while 120'000 ns is 120 microseconds and gives ".000120", with its last zero
// kept to fill the group of three. 61'123'456'789 ns needs all nine digits after 00:01:01.
TEST(OccurredAt, FewestExactFractionDigits) {
  struct Case { std::int64_t ns; std::string_view want; };
  for (auto [ns, want] : std::array<Case, 6>{{{0, "1970-01-01T00:00:00+00:00"},
                                              {1'700'000'000'000'000'000, "2023-11-14T22:13:20+00:00"},
                                              {500'000'000, "1970-01-01T00:00:00.500+00:00"},
                                              {1'000, "1970-01-01T00:00:00.000001+00:00"},
                                              {61'123'456'789, "1970-01-01T00:01:01.123456789+00:00"},
                                              {120'000, "1970-01-01T00:00:00.000120+00:00"}}}) {
    // This compiles only where system_clock counts in nanoseconds or finer; a coarser clock would
    // need an explicit cast.
    EXPECT_EQ(format_occurred_at(system_clock::time_point(nanoseconds(ns))), want) << ns;
  }
}

// Nothing here is random or read from the clock, so the written text can be compared byte for
// byte. `user_id` is left unset on purpose of the null case in the written form.
CommandEnvelope fixed_envelope() {
  CommandEnvelope e;
  e.command_id = "c";
  e.message_id = "m";
  e.command_type = "create";
  e.occurred_at = "2024-01-02T03:04:05.123+00:00";
  e.correlation_id = "r";
  e.idempotency_key = "kel:cmd:create:b1:web";
  e.producer = "kel-ctrl";
  e.backend_id = "b1";
  e.account_id = "acc";
  e.payload = Json::parse(R"({"name":"web","image":"ubuntu"})");
  return e;
}

// Key order is part of the expectation, and an absent user is written as null, not left out. The
// payload keeps "name" before "image", which a JSON type that sorts its keys would swap.
TEST(Envelope, WrittenBytes) {
  auto text = to_json_text(to_json(fixed_envelope()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"command_id":"c","message_id":"m","command_type":"create",)"
            R"("occurred_at":"2024-01-02T03:04:05.123+00:00","correlation_id":"r",)"
            R"("idempotency_key":"kel:cmd:create:b1:web","producer":"kel-ctrl","backend_id":"b1",)"
            R"("account_id":"acc","user_id":null,"payload":{"name":"web","image":"ubuntu"}})");
  auto back = parse_envelope(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, fixed_envelope());

  // The byte 0xff cannot occur in valid UTF-8, so the text cannot be written. The failure has to
  // come back as a result, not as an exception.
  CommandEnvelope bad = fixed_envelope();
  bad.backend_id = "\xff";
  EXPECT_FALSE(to_json_text(to_json(bad)));
}

TEST(Envelope, BuiltFresh) {
  // Accepts only version 4 UUIDs: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  auto a = build_envelope("b1", kCommandCreate, "web", {"acc", "usr"}, Json::object());
  auto b = build_envelope("b1", kCommandDelete, "sb-1", {},
                          to_json(DeleteCommandPayload{"sb-1", std::nullopt}));
  // Two envelopes with three ids each must give six different values, so no id may be reused for
  // another field or another envelope.
  std::set<std::string> ids;
  for (const auto* e : {&a, &b}) {
    for (const auto* id : {&e->command_id, &e->message_id, &e->correlation_id}) {
      EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
      ids.insert(*id);
    }
    EXPECT_TRUE(std::regex_match(e->occurred_at, rfc3339)) << e->occurred_at;
    EXPECT_EQ(e->producer, "kel-ctrl");
    EXPECT_EQ(e->backend_id, "b1");
  }
  EXPECT_EQ(ids.size(), 6u);
  // The key is made from the command type, the backend and the caller's last part, with nothing
  // random in it, so the same create asked for twice gets the same key although its ids differ. An
  // empty last part leaves the closing colon in place.
  EXPECT_EQ(a.idempotency_key, "kel:cmd:create:b1:web");
  EXPECT_EQ(a.account_id, "acc");
  EXPECT_EQ(a.user_id, "usr");
  EXPECT_EQ(build_envelope("b1", kCommandCreate, "", {}, nullptr).idempotency_key, "kel:cmd:create:b1:");

  auto text = to_json_text(to_json(b));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("account_id":null,"user_id":null,"payload":{"id":"sb-1","reason":null}})"),
            std::string::npos)
      << *text;
}

TEST(Envelope, Reading) {
  const std::string full = *to_json_text(to_json(fixed_envelope()));
  // Parses `full` again on each call, so every result lacks exactly one key and the original stays
  // whole.
  auto without = [&](std::string_view key) {
    Json j = Json::parse(full);
    j.erase(std::string(key));
    return j.dump();
  };
  // An unknown key is ignored, and a missing `account_id` reads the same as null. The refusals
  // below show that `idempotency_key` and `payload` have no such leniency.
  auto extra = Json::parse(full);
  extra["later_key"] = 1;
  auto absent = parse_envelope(without("account_id"));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->account_id, std::nullopt);
  EXPECT_TRUE(parse_envelope(extra.dump()));

  struct Refusal { std::string body; std::string_view error; };
  const std::vector<Refusal> refusals = {
      {without("idempotency_key"), "missing field `idempotency_key`"},
      {without("payload"), "missing field `payload`"},
      {R"({"command_id":"a","command_id":"b"})", "duplicate field `command_id`"},
      {[&] { Json j = Json::parse(full); j["producer"] = 5; return j.dump(); }(),
       "invalid type: integer `5`, expected a string"},
      {[&] { Json j = Json::parse(full); j["user_id"] = true; return j.dump(); }(),
       "invalid type: boolean `true`, expected a string"},
      {"[]", "invalid type: sequence, expected struct CommandEnvelope"},
      {"not json", "parse error"},
  };
  for (const auto& r : refusals) {
    auto got = parse_envelope(r.body);
    ASSERT_FALSE(got) << r.body;
    // Matches part of the message only, so the parser may add details such as a position around
    // the expected words.
    EXPECT_NE(got.error().find(r.error), std::string::npos) << got.error();
  }
  // Repeated keys inside the free-form payload belong to the payload's own reader.
  std::string repeated = full;
  // The length 12 covers exactly "name":"web" with its quotes and colon. The edit is made on the
  // text because a parsed object cannot hold the same key twice.
  repeated.replace(repeated.find(R"("name":"web")"), 12, R"("name":"a","name":"web")");
  EXPECT_TRUE(parse_envelope(repeated));
}

// Each case is checked in both directions: the reply must give exactly this text, and the text
// must read back as an equal reply. The "type" tag comes first and tells the parser which
// alternative to build.
TEST(Reply, WrittenBytes) {
  struct Case { CommandReply reply; std::string_view want; };
  const std::vector<Case> cases = {
      {CreateOk{Json::parse(R"({"id":"sb-1","name":"web"})")},
       R"({"type":"create_ok","sandbox":{"id":"sb-1","name":"web"}})"},
      {DeleteOk{}, R"({"type":"delete_ok"})"},
      {ErrReply{{"mount_error", "Mount error: x"}},
       R"({"type":"err","error":{"code":"mount_error","message":"Mount error: x"}})"},
  };
  for (const auto& c : cases) {
    auto text = to_json_text(to_json(c.reply));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = parse_reply(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.reply) << c.want;
  }
}

TEST(Reply, Reading) {
  auto extra = parse_reply(R"({"type":"delete_ok","unknown":[1,2]})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_TRUE(std::holds_alternative<DeleteOk>(*extra));

  struct Refusal { std::string_view body, error; };
  // The tag is case-sensitive, and each tag has its own required fields. A repeated key is refused
  // even when its first value would have been acceptable, both at the top level and inside
  // "error".
  for (auto [body, error] : std::array<Refusal, 8>{{
           {R"({"type":"DELETE_OK"})", "unknown variant `DELETE_OK`"},
           {R"({"type":"create_ok"})", "missing field `sandbox`"},
           {R"({"sandbox":{}})", "missing field `type`"},
           {R"({"type":"err"})", "missing field `error`"},
           {R"({"type":"err","error":{"code":"x"}})", "missing field `message`"},
           {R"({"type":"err","error":{"code":"x","code":"y","message":"m"}})", "duplicate field `code`"},
           {R"({"type":"delete_ok","type":"err"})", "duplicate field `type`"},
           {R"("delete_ok")", "invalid type: string \"delete_ok\""},
       }}) {
    auto got = parse_reply(body);
    ASSERT_FALSE(got) << body;
    EXPECT_NE(got.error().find(error), std::string::npos) << got.error();
  }
}

TEST(DeletePayload, Reading) {
  auto no_reason = delete_payload_from_json(Json::parse(R"({"id":"sb-1"})"));
  ASSERT_TRUE(no_reason);
  EXPECT_EQ(*no_reason, (DeleteCommandPayload{"sb-1", std::nullopt}));
  auto with_reason = delete_payload_from_json(Json::parse(R"({"id":"sb-1","reason":"gone"})"));
  ASSERT_TRUE(with_reason);
  EXPECT_EQ(with_reason->reason, "gone");
  // A null reason is accepted as absent, so the error here names only the missing id.
  auto missing = delete_payload_from_json(Json::parse(R"({"reason":null})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `id`");
}

}  // namespace
}  // namespace kel_ctrl::command_queue
