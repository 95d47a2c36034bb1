#pragma once
// System error texts in the socket layer's wording (ErrnoText and the rest) live in
// core/net.hpp; this header remains for the files that include it by this name.
#include "core/net.hpp"
