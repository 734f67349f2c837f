/*
 * Maps the shared enums to and from their texts. Reading passes a name table to read_enum, while
 * writing goes through written_form(), which indexes the same table by the enum's value or, for
 * SandboxType, uses a switch. The Codec members at the end only join these two ways, so a new enum
 * value needs its table entry, and for SandboxType its switch cases, in step with the header.
 */
#include "models/enums.hpp"

#include <array>

namespace kel_ctrl::models {

using codec::EnumName;

namespace {

// In the order a refusal lists them.
constexpr std::array<EnumName<SandboxType>, 6> kSandboxTypeNames{{
    {"shell", SandboxType::Shell},
    {"python", SandboxType::Python},
    {"javascript", SandboxType::Node},
    {"js", SandboxType::Node},
    {"node", SandboxType::Node},
    {"nodejs", SandboxType::Node},
}};

// Also indexed by written_form(): entry order must follow the enum, one name per value.
// SizeClass::Medium is 3 and entry 3 is "medium".
constexpr std::array<EnumName<SizeClass>, 5> kSizeClassNames{{
    {"micro", SizeClass::Micro},
    {"mini", SizeClass::Mini},
    {"small", SizeClass::Small},
    {"medium", SizeClass::Medium},
    {"large", SizeClass::Large},
}};

constexpr std::array<EnumName<LogLevel>, 4> kLogLevelNames{{
    {"debug", LogLevel::Debug},
    {"info", LogLevel::Info},
    {"warning", LogLevel::Warning},
    {"error", LogLevel::Error},
}};

constexpr std::array<EnumName<LogSource>, 2> kLogSourceNames{{
    {"stdout", LogSource::Stdout},
    {"stderr", LogSource::Stderr},
}};

// For enums whose names list is exactly one name per value, in value order.
template <class E, std::size_t N>
std::string_view name_of(const std::array<EnumName<E>, N>& names, E v) {
  // `v` must be a declared value of E, since it is used directly as the index.
  return names[static_cast<std::size_t>(v)].name;
}

}  // namespace

// Indexing kSandboxTypeNames would not do: it holds six names for three values, and entry 2, the
// value of Node, is "javascript".
std::string_view written_form(SandboxType t) {
  switch (t) {
    case SandboxType::Shell: return "shell";
    case SandboxType::Python: return "python";
    case SandboxType::Node: return "node";
  }
  return "shell";
}

std::string_view debug_name(SandboxType t) {
  switch (t) {
    case SandboxType::Shell: return "Shell";
    case SandboxType::Python: return "Python";
    case SandboxType::Node: return "Node";
  }
  return "Shell";
}

std::string_view written_form(SizeClass s) { return name_of(kSizeClassNames, s); }
std::string_view written_form(LogLevel l) { return name_of(kLogLevelNames, l); }
std::string_view written_form(LogSource s) { return name_of(kLogSourceNames, s); }

}  // namespace kel_ctrl::models

namespace kel_ctrl::codec {

using namespace kel_ctrl::models;

// Aliases are not kept: "js" is read as Node and written back as "node".
Decoded<SandboxType> Codec<SandboxType>::read(const Node& n, Context& c) {
  return read_enum(n, c, expected, kSandboxTypeNames);
}
std::string_view Codec<SandboxType>::text(SandboxType v) { return written_form(v); }

Decoded<SizeClass> Codec<SizeClass>::read(const Node& n, Context& c) {
  return read_enum(n, c, expected, kSizeClassNames);
}
std::string_view Codec<SizeClass>::text(SizeClass v) { return written_form(v); }

Decoded<LogLevel> Codec<LogLevel>::read(const Node& n, Context& c) {
  return read_enum(n, c, expected, kLogLevelNames);
}
std::string_view Codec<LogLevel>::text(LogLevel v) { return written_form(v); }

Decoded<LogSource> Codec<LogSource>::read(const Node& n, Context& c) {
  return read_enum(n, c, expected, kLogSourceNames);
}
std::string_view Codec<LogSource>::text(LogSource v) { return written_form(v); }

}  // namespace kel_ctrl::codec
