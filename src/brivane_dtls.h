// DTLS sessions over OpenSSL, and the process-wide OpenSSL set-up.
#ifndef BRIVANE_DTLS_H
#define BRIVANE_DTLS_H

// Routes OpenSSL's memory through the allocator hook. Whether OpenSSL accepted it is ignored.
void brivane_dtls_init();
// Frees the DTLS transport's process-wide I/O method, if one was made.
void brivane_dtls_shutdown();

#endif
