#pragma once
// libmdnsd's headers, for C++: they are C that names fields and parameters `class`. The system
// headers they use are included first, as themselves; then the word is renamed for libmdnsd's own
// declarations only. (Names of parameters and fields do not reach the linker.)

#include <stdbool.h>
#include <stdio.h>
#include <sys/time.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#endif

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define class mdnsd_class
extern "C" {
#include <libmdnsd/mdnsd.h>
}
#undef class
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
