// The certificate store check: a TLS server is trusted when the user accepted exactly its
// certificate once. Accepted certificates live as PEM files in the per-user "Cert" directory,
// named by the upper-case hex SHA-256 digest (older stores: SHA-1, moved when met). The hosts
// each certificate was accepted for (as the user named them, without ports, case ignored) are
// kept beside them in "Peers.ini", so that a pinned certificate shown by another host is
// asked about again, and one host's servers on several ports ask once.
#pragma once

struct VxwCert;

// The accept dialog: nonzero when the user accepts the certificate shown by the peer
// (its "address:port" text, an IPv6 address in brackets).
typedef int (*CertAcceptDialogFunc)(VxwCert *cert, const char *peer);

// Installs the dialog (NULL: every unknown certificate is refused).
void SSLSetCertificateAcceptDialog(CertAcceptDialogFunc dialog);
// The store directory; NULL (the default) means CONFIGgetUserSSLCertDir().
void SSLSetCertificateStoreDir(const char *dir);

// The certificate callback of the LXPM library: 1 accepts the connection, 0 refuses it.
// The store binds the certificate to the host of the connection (LXPMCertificateHost).
int SSLCheckCertificate(VxwCert *cert, const char *peer);
