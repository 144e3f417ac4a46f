// Kerberos login token through a GSS-API library loaded at run time: the
// Quest library (entry points "vassym_...") when present, else MIT Kerberos.
// The server half (accepting tokens, delegated tickets) is kept for the
// shared library; the client never calls it.
#pragma once

#include <stddef.h>

enum {
    KRB_FIELD_MAX = 255,           // configuration texts are cut to this
    KRB_TOKEN_BUFFER_SIZE = 16384, // every caller's token buffer
};

// Process-wide configuration (GUI thread only).
extern char KerberosPrincipalName[KRB_FIELD_MAX + 1];
extern char KerberosHostName[KRB_FIELD_MAX + 1];
extern char KerberosGSSLibrary[KRB_FIELD_MAX + 1];
extern char KerberosKRB5Library[KRB_FIELD_MAX + 1];
extern char VasLibrary[KRB_FIELD_MAX + 1];
extern int Vaskerberos;
extern int ktrace_level;

// ---- Client ----------------------------------------------------------------
// NULL arguments leave their field as it is.
void SetKerberosConfig(const char *principal, const char *gssLibrary, const char *krb5Library);
void SetKerberosHostName(const char *host);
// Writes the first context token for principal@host into buf (KRB_TOKEN_BUFFER_SIZE
// bytes) and its length into *len: 0 when a token was written, -1 when none
// was; 0 without writing when no library can be loaded. A token that would
// not fit the buffer is not copied and *len becomes 0. Judge by *len.
int Kerberos_client_establish_context(const char *text, void *buf, int *len);
// Length of a token for the configured service; > 0 when a Kerberos login is possible.
int IsKerberosLoginAvailable(void);

// ---- Not called by the client ------------------------------------------------
void SetVasLibrary(const char *path);
int SetShouldCheckForServerSupportKerberos(int flag);
const char *GetKerberosPrincipalName(void);
int IsVassupported(void);
int LoadKerberosLibrary(void);
void FreeKerberosLibrary(void);
void krb5_FreeKerberosLibrary(void);
void vas_FreeKerberosLibrary(void);
// 1 when accepting credentials for the service can be acquired (while the check is on): through
// the back end in use, or through MIT Kerberos or the Quest library by name.
int isServerSupportKerberos(const char *host);
int krb5_isServerSupportKerberos(const char *host);
int vas_isServerSupportKerberos(const char *host);
// dlopen calls the library searches have made in this process (a search that found nothing is
// not made again while the configured paths stay the same).
int krbLibraryOpens(void);
// Accepts a client's token; *userOut gets a new text with the client's name
// cut at its first '\\' or '@'. Delegated credentials go to ccPath (a buffer
// emptied on failure) when the client delegated them and a path is given.
int kerberos_auth(const char *host, const char *loginUser, char **userOut, const void *token,
                  int tokenLen, char *ccPath, int traceLevel);
int krb5_kerberos_auth(const char *host, const char *loginUser, char **userOut, const void *token,
                       int tokenLen, char *ccPath, int traceLevel);
int vas_kerberos_auth(const char *host, const char *loginUser, char **userOut, const void *token,
                      int tokenLen, char *ccPath, int traceLevel);
// At most once every 30 seconds: renews the ticket-granting ticket in the cache (a name such
// as "FILE:/path") when it ends within the given minutes, and stores it back; 1 when renewed.
int CheckAndRenewalKerberosDelegatedTicket(const char *ccName, int minutes);
void kerberos_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
