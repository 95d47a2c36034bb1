#pragma once
// The test helpers live in the bottom layer (p2p/conn/test_util.hpp), where the tests of
// every layer reach them; this name stays for the tests under tests/p2p that use it.
#include "p2p/conn/test_util.hpp"
