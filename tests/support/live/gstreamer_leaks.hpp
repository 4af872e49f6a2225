#pragma once
// Include in exactly one source of a test program that runs GStreamer's
// WebRTC elements: GStreamer's DTLS element (OpenSSL) and the plugins its
// registry scan loads (SRT) keep allocations that the sanitizer cannot trace
// past their libraries' own frames; they are not the program's. The GUI list
// (tests/lsan-gui.supp) comes on top.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n"
           "leak:libsrt-gnutls.so\n"
           "leak:libgstdtls.so\n";
}
