// One fuzz input run against a freshly started core: shared by the libFuzzer
// target and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv_fuzz {

// Starts the core with the fuzz boards, plays the operations the bytes
// choose, checks the invariants after each, stops the core and checks that
// nothing was left behind. False with the first check that fired in *why.
bool run_one(const uint8_t *data, size_t size, std::string *why);

} // namespace kiv_fuzz
