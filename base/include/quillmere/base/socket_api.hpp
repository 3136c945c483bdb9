#pragma once

// The system's socket declarations (sockaddr_in, sockaddr_in6, inet_pton, htons, getaddrinfo, ...)
// on every platform. asio already includes the right headers for each one, in the order Windows
// requires, so code that needs the raw structures includes this rather than the system's own.
#include <asio/detail/socket_types.hpp>
