#pragma once
// Replacing a small file so that a crash leaves either the old or the new content, never a mix.
#include "persistence/durable_file.hpp"
