#pragma once
// Included before the first Boost.Asio header of every file that uses Asio.
// Boost 1.74's Asio (awaitable.hpp among others) uses std::exchange without
// including <utility>, so a file whose first standard header comes after
// Asio's does not compile. Later Boost versions include it themselves.

#include <utility>
