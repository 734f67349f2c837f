#pragma once
// Whether a forwarded answer's body is already in memory, read together with its head.
#include <cstddef>
#include <optional>

namespace kel_ctrl::http {

class ForwardBody;

// The size of a counted body of `body` that has arrived whole; none while more is to be read.
std::optional<std::size_t> received_whole(const ForwardBody& body);

}  // namespace kel_ctrl::http
