/*
 * Loads a Kerberos library at run time and uses it to make login tokens, check incoming ones and
 * renew tickets, so the program starts without one. LoadKerberosLibrary prefers the Quest library
 * to MIT's and notes the choice in Vaskerberos; krbBackend turns that into a KrbLib, whose
 * resolved entry points the call-through functions use. The client functions pass that KrbLib to
 * krbEstablish, the accepting ones to krbAuth, and the renewal to krbRenewTicket. Principal, host
 * name and library paths are process-wide fields, so they are to be set before the calls that read
 * them.
 */
#include "foundation/krb.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/net.h"

// This field and the four below hold KRB_FIELD_MAX characters and a NUL; krbCopyField cuts longer
// values.
char KerberosPrincipalName[KRB_FIELD_MAX + 1];
char KerberosHostName[KRB_FIELD_MAX + 1];
char KerberosGSSLibrary[KRB_FIELD_MAX + 1];
char KerberosKRB5Library[KRB_FIELD_MAX + 1];
char VasLibrary[KRB_FIELD_MAX + 1];
// 1 while the Quest library is the one in use. LoadKerberosLibrary sets it and krbBackend goes by
// it.
int Vaskerberos = 0;
// Not 0 sends kerberos_trace to standard output instead of the debug log.
int ktrace_level = 0;

namespace {

// The GSS-API's C binding (RFC 2744), in our own names.
typedef uint32_t OMuint32;
// The library reads and fills this directly, so the member order and sizes must stay as the C
// binding has them. A value the library allocated goes back through krbReleaseBuffer, not free().
struct KrbBuffer {
    size_t length;
    void *value;
};
struct KrbOid {
    OMuint32 length;
    void *elements;
};
// The library's handles, opaque here. They are all void *, so the compiler does not notice when
// one kind is passed for another.
typedef void *KrbName;
typedef void *KrbCtx;
typedef void *KrbCred;
typedef void *KrbCcache;
typedef void *KrbContext;
typedef void *KrbPrincipal;

// 13 << 16: a routine error occupies the third byte of a major status. Callers test against 0, so
// a missing entry point looks like a failed call.
const OMuint32 KRB_GSS_S_FAILURE = 851968;  // GSS_S_FAILURE
const OMuint32 KRB_GSS_C_DELEG_FLAG = 1;
const OMuint32 KRB_GSS_C_MUTUAL_FLAG = 2;
const OMuint32 KRB_GSS_C_REPLAY_FLAG = 4;
const OMuint32 KRB_GSS_C_DELEG_POLICY_FLAG = 0x8000;
const int KRB_GSS_C_ACCEPT = 2;

// Delegation only to services the realm marks ok-as-delegate: a plain
// delegation request would hand the user's ticket to any acceptor.
const OMuint32 KRB_REQUEST_FLAGS = KRB_GSS_C_DELEG_POLICY_FLAG | KRB_GSS_C_MUTUAL_FLAG |
                                   KRB_GSS_C_REPLAY_FLAG;

const char KRB_DEFAULT_PRINCIPAL[] = "tolvar";

// Entry points: X(name, in the GSS part (1) or the Kerberos 5 part (0)).
#define KRB_FUNCTIONS(X)             \
    X(gss_import_name, 1)            \
    X(gss_init_sec_context, 1)       \
    X(gss_delete_sec_context, 1)     \
    X(gss_release_buffer, 1)         \
    X(gss_release_name, 1)           \
    X(gss_display_status, 1)         \
    X(gss_inquire_cred, 1)           \
    X(gss_release_oid_set, 1)        \
    X(gss_display_name, 1)           \
    X(gss_acquire_cred, 1)           \
    X(gss_accept_sec_context, 1)     \
    X(gss_release_cred, 1)           \
    X(gss_krb5_copy_ccache, 1)       \
    X(gss_krb5_ccache_name, 1)       \
    X(krb5_parse_name, 0)            \
    X(krb5_cc_resolve, 0)            \
    X(krb5_init_context, 0)          \
    X(krb5_free_context, 0)          \
    X(krb5_cc_default, 0)            \
    X(krb5_sname_to_principal, 0)    \
    X(krb5_free_principal, 0)        \
    X(krb5_free_creds, 0)            \
    X(krb5_free_cred_contents, 0)    \
    X(krb5_get_credentials, 0)       \
    X(krb5_get_in_tkt_with_password, 0) \
    X(krb5_auth_con_init, 0)         \
    X(krb5_auth_con_free, 0)         \
    X(krb5_auth_con_setflags, 0)     \
    X(krb5_auth_con_genaddrs, 0)     \
    X(krb5_auth_con_getlocalsubkey, 0) \
    X(krb5_mk_req_extended, 0)       \
    X(krb5_free_keyblock, 0)         \
    X(krb5_copy_keyblock, 0)         \
    X(krb5_rd_rep, 0)                \
    X(krb5_free_ap_rep_enc_part, 0)  \
    X(krb5_cc_get_principal, 0)      \
    X(krb5_cc_destroy, 0)            \
    X(krb5_cc_initialize, 0)         \
    X(krb5_unparse_name, 0)          \
    X(krb5_cc_start_seq_get, 0)      \
    X(krb5_cc_next_cred, 0)          \
    X(krb5_get_renewed_creds, 0)     \
    X(krb5_cc_store_cred, 0)         \
    X(krb5_free_unparsed_name, 0)    \
    X(krb5_cc_close, 0)              \
    X(krb5_principal_get_comp_string, 0)

// Enum and table below come from one list, so a function's id is also its row and its slot in
// KrbLib::fn. A new function needs just a line in the list.
enum KrbFunctionId {
#define KRB_ENUM(name, gss) KRBF_##name,
    KRB_FUNCTIONS(KRB_ENUM)
#undef KRB_ENUM
    KRBF_COUNT
};

struct KrbFunctionRow {
    const char *name;
    // Chooses the handle krbResolve searches: gss for 1, krb5 for 0.
    int gssPart;
};

const KrbFunctionRow krbFunctionRows[KRBF_COUNT] = {
#define KRB_ROW(name, gss) {#name, gss},
    KRB_FUNCTIONS(KRB_ROW)
#undef KRB_ROW
};

// One back end: its two library parts and resolved entry points.
struct KrbLib {
    const char *prefix;    // "" for MIT, "vassym_" for the Quest library
    const char *nameType;  // the host-based service name type variable
    // Handles from dlopen, owned by this struct; krbClose gives them back.
    void *gss, *krb5;
    // Set only once both parts are open and the entry points resolved.
    int loaded;
    // NULL for a function the library does not have, which the call-throughs check for.
    void *fn[KRBF_COUNT];
    // Points into the loaded library, so it is valid only while that stays open.
    KrbOid *serviceType;
};

KrbLib krbMit = {"", "gss_nt_service_name", NULL, NULL, 0, {}, NULL};
KrbLib krbVas = {"vassym_", "vassym_GSS_C_NT_HOSTBASED_SERVICE", NULL, NULL, 0, {}, NULL};
int krbCheckServerSupport = 1;

// Failed attempts count too.
int krbOpens = 0;  // dlopen calls of the library searches

void *krbOpen(const char *path, int flags)
{
    krbOpens++;
    return dlopen(path, flags);
}

void krbCopyField(char *field, const char *value)
{
    snprintf(field, KRB_FIELD_MAX + 1, "%s", value);
}

// An empty path or one starting with a blank counts as not set.
int krbConfigured(const char *path)
{
    return path[0] && path[0] != ' ';
}

// The default is written into the shared field itself, so later readers of KerberosPrincipalName
// see it too.
const char *krbPrincipal(void)
{
    if (!KerberosPrincipalName[0])
        krbCopyField(KerberosPrincipalName, KRB_DEFAULT_PRINCIPAL);
    return KerberosPrincipalName;
}

void *krbLookup(void *handle, const char *prefix, const char *name)
{
    // dlsym takes a null handle as a request to search the whole process, which could find another
    // library's function.
    if (!handle)
        return NULL;
    char full[128];
    // With "vassym_" and "gss_init_sec_context" the symbol looked up is
    // "vassym_gss_init_sec_context".
    snprintf(full, sizeof full, "%s%s", prefix, name);
    return dlsym(handle, full);
}

void krbResolve(KrbLib *lib)
{
    for (int i = 0; i < KRBF_COUNT; i++) {
        const KrbFunctionRow &row = krbFunctionRows[i];
        lib->fn[i] = krbLookup(row.gssPart ? lib->gss : lib->krb5, lib->prefix, row.name);
    }
    // The row says GSS part, but a library may have this function in its Kerberos 5 part instead.
    if (!lib->fn[KRBF_gss_krb5_copy_ccache])
        lib->fn[KRBF_gss_krb5_copy_ccache] = krbLookup(lib->krb5, lib->prefix, "gss_krb5_copy_ccache");
    // The name type is a variable holding the OID's address.
    KrbOid **type = (KrbOid **)krbLookup(lib->gss, "", lib->nameType);
    // Read through once, because the symbol is the variable and not the OID. The lookup passes no
    // prefix since nameType is already the full symbol name. NULL makes krbEstablish give up
    // early.
    lib->serviceType = type ? *type : NULL;
}

void krbClose(KrbLib *lib)
{
    // Two parts from one file are two references to the same handle.
    if (lib->gss)
        dlclose(lib->gss);
    if (lib->krb5)
        dlclose(lib->krb5);
    // Cleared so that no slot points into unmapped code and the next load searches afresh.
    lib->gss = lib->krb5 = NULL;
    lib->loaded = 0;
    memset(lib->fn, 0, sizeof lib->fn);
    lib->serviceType = NULL;
}

// Tries every regular file or link of the name's directory whose name holds
// the base name (libgssapi_krb5.so.2 for libgssapi_krb5.so).
void *krbScan(const char *path, const char *kind)
{
    const char *slash = strrchr(path, '/');
    // A bare name has been left to the loader's own search and names no directory to scan.
    if (!slash)
        return NULL;
    char dir[KRB_FIELD_MAX + 1];
    snprintf(dir, sizeof dir, "%.*s", (int)(slash - path), path);
    const char *base = slash + 1;
    // For "/libx.so" the directory part comes out empty and means the root.
    DIR *d = opendir(dir[0] ? dir : "/");
    if (!d)
        return NULL;
    void *h = NULL;
    while (!h) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !strstr(e->d_name, base))
            continue;
        char full[2 * KRB_FIELD_MAX + 2];
        snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
        struct stat st;
        // Links are kept because versioned libraries are commonly reached through them; folders
        // and other kinds are left out.
        if (lstat(full, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        h = krbOpen(full, RTLD_LAZY);
        if (h)
            debugPrintL(DEBUG_KERBEROS, "%s Library loaded  with matched pattern name: %s\n", kind,
                        full);
    }
    closedir(d);
    return h;
}

// The configured path before each name, then the name, then its directory.
void *krbFindAndLoad(const char *configured, const char *const *names, int count, const char *kind)
{
    for (int i = 0; i < count; i++) {
        void *h;
        // A configured path that does not load is no error: the built-in names still get their
        // turn.
        if (krbConfigured(configured) && (h = krbOpen(configured, RTLD_LAZY))) {
            debugPrintL(DEBUG_KERBEROS, "%s Library loaded: %s\n", kind, configured);
            return h;
        }
        if ((h = krbOpen(names[i], RTLD_LAZY))) {
            debugPrintL(DEBUG_KERBEROS, "%s Library loaded: %s\n", kind, names[i]);
            return h;
        }
        if ((h = krbScan(names[i], kind)))
            return h;
    }
    debugPrintL(DEBUG_KERBEROS, "%s Library not found\n", kind);
    return NULL;
}

// MIT Kerberos. The versioned names come first after the configured path:
// the plain names exist only with the development files, and the fixed
// directories' scan never reaches the multiarch directory.
int krbLoadMit(void)
{
    if (krbMit.loaded)
        return 1;
    static const char *const gssNames[] = {"libgssapi_krb5.so.2", "libgssapi_krb5.so",
                                           "/usr/lib/libgssapi_krb5.so", "/lib/libgssapi_krb5.so"};
    static const char *const krbNames[] = {"libkrb5.so.3", "libkrb5.so", "/usr/lib/libkrb5.so",
                                           "/lib/libkrb5.so"};
    // A handle found earlier is kept even when the other part was missing, so a repeated call
    // searches only for what is still lacking.
    if (!krbMit.gss)
        krbMit.gss = krbFindAndLoad(KerberosGSSLibrary, gssNames, 4, "GSS");
    if (krbMit.gss && !krbMit.krb5)
        krbMit.krb5 = krbFindAndLoad(KerberosKRB5Library, krbNames, 4, "Kerberos");
    if (!krbMit.gss || !krbMit.krb5)
        return 0;
    krbResolve(&krbMit);
    krbMit.loaded = 1;
    return 1;
}

// RTLD_GLOBAL lets libraries loaded later resolve their symbols from this one.
void *krbVasOpen(const char *path)
{
    return krbOpen(path, RTLD_GLOBAL | RTLD_LAZY);
}

// Both parts come from one file: when the GSS part is found nowhere, the Kerberos 5 part's
// search, the same one, is not made.
int krbLoadVas(void)
{
    if (krbVas.loaded)
        return 1;
    // Collected in locals so that krbVas stays untouched unless both opens succeed.
    void *gss = NULL, *k5 = NULL;
    if (VasLibrary[0]) {
        gss = krbVasOpen(VasLibrary);
        k5 = krbVasOpen(VasLibrary);
    }
    if (!gss && !(gss = krbVasOpen("libvas.so")))
        gss = krbVasOpen("/opt/quest/lib/libvas.so");
    if (gss && !k5 && !(k5 = krbVasOpen("libvas.so")))
        k5 = krbVasOpen("/opt/quest/lib/libvas.so");
    // One part alone is of no use; its reference is given back before reporting failure.
    if (!gss || !k5) {
        if (gss)
            dlclose(gss);
        if (k5)
            dlclose(k5);
        return 0;
    }
    krbVas.gss = gss;
    krbVas.krb5 = k5;
    krbResolve(&krbVas);
    krbVas.loaded = 1;
    return 1;
}

// Loads on first use, so callers need no separate start-up step. NULL when neither library can be
// loaded.
KrbLib *krbBackend(void)
{
    if (!LoadKerberosLibrary())
        return NULL;
    return Vaskerberos ? &krbVas : &krbMit;
}

// The caller's F must match the C function's real signature; the cast hides a mismatch from the
// compiler. NULL comes back for a missing entry.
template <typename F>
F krbSlot(const KrbLib *lib, int id)
{
    return reinterpret_cast<F>(lib->fn[id]);
}

// ---- Call-throughs: GSS_S_FAILURE, 1 or nothing when the entry is missing --

OMuint32 krbImportName(KrbLib *lib, OMuint32 *minor, KrbBuffer *name, KrbOid *type, KrbName *out)
{
    // On success *out is a new library name, to be released with krbReleaseName.
    typedef OMuint32 (*Fn)(OMuint32 *, KrbBuffer *, KrbOid *, KrbName *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_import_name);
    return f ? f(minor, name, type, out) : KRB_GSS_S_FAILURE;
}

OMuint32 krbInitSecContext(KrbLib *lib, OMuint32 *minor, KrbCtx *ctx, KrbName target, OMuint32 flags,
                           KrbBuffer *out)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbCred, KrbCtx *, KrbName, KrbOid *, OMuint32, OMuint32,
                           void *, KrbBuffer *, KrbOid **, KrbBuffer *, OMuint32 *, OMuint32 *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_init_sec_context);
    // The NULLs ask for the user's default credentials, the default mechanism, no channel bindings
    // and no token from the other side; lifetime 0 is the default one. This is therefore always
    // the opening call of an exchange.
    return f ? f(minor, NULL, ctx, target, NULL, flags, 0, NULL, NULL, NULL, out, NULL, NULL)
             : KRB_GSS_S_FAILURE;
}

OMuint32 krbReleaseBuffer(KrbLib *lib, KrbBuffer *b)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbBuffer *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_release_buffer);
    // The interface demands a place for the minor status; a failed release is not looked into.
    OMuint32 minor;
    return f ? f(&minor, b) : KRB_GSS_S_FAILURE;
}

OMuint32 krbReleaseName(KrbLib *lib, KrbName *n)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbName *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_release_name);
    OMuint32 minor;
    return f ? f(&minor, n) : KRB_GSS_S_FAILURE;
}

OMuint32 krbDeleteSecContext(KrbLib *lib, KrbCtx *ctx)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbCtx *, KrbBuffer *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_delete_sec_context);
    OMuint32 minor;
    // The NULL asks for no closing token for the other side.
    return f ? f(&minor, ctx, NULL) : KRB_GSS_S_FAILURE;
}

OMuint32 krbAcquireCred(KrbLib *lib, KrbName name, KrbCred *cred)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbName, OMuint32, void *, int, KrbCred *, void **,
                           OMuint32 *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_acquire_cred);
    OMuint32 minor;
    // Default lifetime and mechanisms, for accepting only. A NULL name stands for the default
    // acceptor.
    return f ? f(&minor, name, 0, NULL, KRB_GSS_C_ACCEPT, cred, NULL, NULL) : KRB_GSS_S_FAILURE;
}

OMuint32 krbReleaseCred(KrbLib *lib, KrbCred *cred)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbCred *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_release_cred);
    OMuint32 minor;
    return f ? f(&minor, cred) : KRB_GSS_S_FAILURE;
}

OMuint32 krbAcceptSecContext(KrbLib *lib, KrbCtx *ctx, KrbCred cred, KrbBuffer *in, KrbName *src,
                             KrbBuffer *out, OMuint32 *retFlags, KrbCred *delegated)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbCtx *, KrbCred, KrbBuffer *, void *, KrbName *,
                           KrbOid **, KrbBuffer *, OMuint32 *, OMuint32 *, KrbCred *);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_accept_sec_context);
    OMuint32 minor;
    // src, out and delegated may be filled by the library, and krbAuth releases each of them.
    return f ? f(&minor, ctx, cred, in, NULL, src, NULL, out, retFlags, NULL, delegated)
             : KRB_GSS_S_FAILURE;
}

OMuint32 krbDisplayName(KrbLib *lib, KrbName name, KrbBuffer *out)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbName, KrbBuffer *, KrbOid **);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_display_name);
    OMuint32 minor;
    return f ? f(&minor, name, out, NULL) : KRB_GSS_S_FAILURE;
}

OMuint32 krbCopyCcache(KrbLib *lib, KrbCred cred, KrbCcache cc)
{
    typedef OMuint32 (*Fn)(OMuint32 *, KrbCred, KrbCcache);
    Fn f = krbSlot<Fn>(lib, KRBF_gss_krb5_copy_ccache);
    OMuint32 minor;
    return f ? f(&minor, cred, cc) : KRB_GSS_S_FAILURE;
}

// Shared by Kerberos 5 functions that take two pointers and return an error code. A missing entry
// gives 1, which callers read as an error because 0 is success.
int krb5Call2(KrbLib *lib, int id, void *a, void *b)
{
    typedef int (*Fn)(void *, void *);
    Fn f = krbSlot<Fn>(lib, id);
    return f ? f(a, b) : 1;
}

// The same for three pointers. An argument that is a result, such as &cc, is passed as the address
// of the handle.
int krb5Call3(KrbLib *lib, int id, void *a, void *b, void *c)
{
    typedef int (*Fn)(void *, void *, void *);
    Fn f = krbSlot<Fn>(lib, id);
    return f ? f(a, b, c) : 1;
}

void krb5Free2(KrbLib *lib, int id, void *a, void *b)
{
    typedef void (*Fn)(void *, void *);
    // Without the entry point nothing is called, so clean-up code need not check for it.
    if (Fn f = krbSlot<Fn>(lib, id))
        f(a, b);
}

int krb5InitContext(KrbLib *lib, KrbContext *ctx)
{
    typedef int (*Fn)(KrbContext *);
    Fn f = krbSlot<Fn>(lib, KRBF_krb5_init_context);
    return f ? f(ctx) : 1;
}

void krb5FreeContext(KrbLib *lib, KrbContext ctx)
{
    typedef void (*Fn)(KrbContext);
    if (Fn f = krbSlot<Fn>(lib, KRBF_krb5_free_context))
        f(ctx);
}

// ---- Token ------------------------------------------------------------------

// 0 when a token was written, -1 when none; 0 when the library lacks the
// name type. *wrote says whether a token was copied.
int krbEstablish(KrbLib *lib, const char *host, const char *principal, void *buf, int *len,
                 int *wrote)
{
    *wrote = 0;
    // Decided before anything is allocated, so there is nothing to release.
    if (!lib)
        return 0;
    char service[2 * KRB_FIELD_MAX + 2];
    // The host-based form: principal "tolvar" and host "srv" give "tolvar@srv".
    snprintf(service, sizeof service, "%s@%s", principal, host);
    if (!lib->serviceType)
        return 0;
    // The length leaves out the NUL. The buffer only borrows the local array.
    KrbBuffer name = {strlen(service), service};
    KrbName target = NULL;
    OMuint32 minor = 0;
    if (krbImportName(lib, &minor, &name, lib->serviceType, &target) != 0)
        return -1;
    KrbCtx ctx = NULL;
    KrbBuffer out = {0, NULL};
    // Only the first token is used: no reply is read, so the status is not either.
    krbInitSecContext(lib, &minor, &ctx, target, KRB_REQUEST_FLAGS, &out);
    if (out.length > 0) {
        // *len is not read as a capacity: buf must have room for KRB_TOKEN_BUFFER_SIZE bytes. A
        // larger token is dropped and *len becomes 0.
        if (out.length <= KRB_TOKEN_BUFFER_SIZE && buf && len) {
            memcpy(buf, out.value, out.length);
            *len = (int)out.length;
            *wrote = 1;
        } else {
            if (len)
                *len = 0;
            debugPrintL(DEBUG_KERBEROS, "Kerberos token of %zu bytes does not fit the buffer\n",
                        out.length);
        }
    }
    // The token is the library's memory, so it is released only after the copy above.
    if (out.value)
        krbReleaseBuffer(lib, &out);
    krbReleaseName(lib, &target);
    // The context served only to produce the token and is not kept.
    if (ctx)
        krbDeleteSecContext(lib, &ctx);
    return *wrote ? 0 : -1;
}

// The service's name for acquiring accepting credentials; *useDefault when
// the principal asks for the default credentials.
int krbServiceName(KrbLib *lib, const char *host, KrbName *out, int *useDefault)
{
    const char *principal = krbPrincipal();
    *out = NULL;
    *useDefault = strstr(principal, "GSS_C_NO_NAME") != NULL;
    if (*useDefault)
        return 1;
    char service[2 * KRB_FIELD_MAX + 2];
    KrbOid *type = lib->serviceType;
    if (strchr(principal, '@')) {
        snprintf(service, sizeof service, "%s", principal);
        type = NULL;
    } else {
        if (!type)
            return 0;
        snprintf(service, sizeof service, "%s@%s", principal, host ? host : "");
    }
    KrbBuffer name = {strlen(service), service};
    OMuint32 minor;
    return krbImportName(lib, &minor, &name, type, out) == 0;
}

int krbServerCred(KrbLib *lib, const char *host, KrbCred *cred)
{
    KrbName name;
    int useDefault;
    *cred = NULL;
    if (!krbServiceName(lib, host, &name, &useDefault))
        return 0;
    OMuint32 major = krbAcquireCred(lib, name, cred);
    // There is no name to release when the default credentials were asked for.
    if (name)
        krbReleaseName(lib, &name);
    // 0 is the GSS code for complete success.
    return major == 0;
}

// Stores delegated credentials into the cache at path for the client's principal.
int krbStoreDelegated(KrbLib *lib, KrbCred delegated, const char *clientName, const char *path)
{
    KrbContext kctx = NULL;
    if (krb5InitContext(lib, &kctx) != 0)
        return 0;
    KrbCcache cc = NULL;
    KrbPrincipal princ = NULL;
    // The order matters: initializing empties the cache and gives it its owner, so it needs the
    // resolved cache and the parsed principal and must come before the credentials are copied in.
    // The chain stops at the first failure.
    int ok = krb5Call3(lib, KRBF_krb5_cc_resolve, kctx, (void *)path, &cc) == 0 &&
             krb5Call3(lib, KRBF_krb5_parse_name, kctx, (void *)clientName, &princ) == 0 &&
             krb5Call3(lib, KRBF_krb5_cc_initialize, kctx, cc, princ) == 0 &&
             krbCopyCcache(lib, delegated, cc) == 0;
    if (princ)
        krb5Free2(lib, KRBF_krb5_free_principal, kctx, princ);
    if (cc)
        krb5Call2(lib, KRBF_krb5_cc_close, kctx, cc);
    // The context goes last because the frees above still use it.
    krb5FreeContext(lib, kctx);
    return ok;
}

int krbAuth(KrbLib *lib, const char *host, const char *loginUser, char **userOut,
            const void *token, int tokenLen, char *ccPath)
{
    // Cleared first, so a caller finds NULL after any early failure.
    if (userOut)
        *userOut = NULL;
    KrbCred cred = NULL;
    if (!lib || !token || tokenLen <= 0 || !krbServerCred(lib, host, &cred))
        return 0;
    KrbCtx ctx = NULL;
    KrbBuffer in = {(size_t)tokenLen, (void *)token}, out = {0, NULL}, shown = {0, NULL};
    KrbName src = NULL;
    KrbCred delegated = NULL;
    OMuint32 flags = 0;
    // The exchange must finish with this one token: a status asking for another round is not 0 and
    // so counts as failure.
    int ok = krbAcceptSecContext(lib, &ctx, cred, &in, &src, &out, &flags, &delegated) == 0 &&
             krbDisplayName(lib, src, &shown) == 0 && shown.value;
    if (ok) {
        // The displayed name comes with a length, so it is copied by that. full keeps the realm,
        // which the ticket cache's principal needs; user is cut, so "user@REALM" becomes "user".
        char *full = strndup((const char *)shown.value, shown.length);
        char *user = full ? strdup(full) : NULL;
        if (user)
            user[strcspn(user, "\\@")] = 0;
        if (user && loginUser && strcmp(user, loginUser) != 0)
            kerberos_trace("Kerberos user %s differs from the login user %s", user, loginUser);
        // A failed store empties ccPath to show that there is no cache, but does not fail the
        // login.
        if (delegated && (flags & KRB_GSS_C_DELEG_FLAG) && ccPath && ccPath[0] && full &&
            !krbStoreDelegated(lib, delegated, full, ccPath))
            ccPath[0] = 0;
        free(full);
        // Ownership passes to the caller, who frees it.
        if (userOut)
            *userOut = user;
        else
            free(user);
        ok = user != NULL;
    }
    if (!ok && ccPath)
        ccPath[0] = 0;
    if (out.length)
        krbReleaseBuffer(lib, &out);
    if (shown.value)
        krbReleaseBuffer(lib, &shown);
    if (src)
        krbReleaseName(lib, &src);
    if (delegated)
        krbReleaseCred(lib, &delegated);
    if (ctx)
        krbDeleteSecContext(lib, &ctx);
    // Unlike the handles above this one needs no test, because krbServerCred succeeded.
    krbReleaseCred(lib, &cred);
    return ok;
}

// Kerberos 5 credentials as the library lays them out (krb5_creds of MIT's C binding).
struct KrbKeyblock {
    int32_t magic, enctype;
    uint32_t length;
    uint8_t *contents;
};
struct KrbData {
    int32_t magic;
    uint32_t length;
    char *data;
};
struct KrbTimes {
    // Seconds since the epoch in 32 bits; only endtime is read here.
    int32_t authtime, starttime, endtime, renew_till;
};
// Read and written by the library as well: a changed member would shift the ones after it, and
// times.endtime would be read from the wrong place.
struct KrbCreds {
    int32_t magic;
    KrbPrincipal client, server;
    KrbKeyblock keyblock;
    KrbTimes times;
    uint32_t is_skey;
    int32_t ticket_flags;
    void **addresses;
    KrbData ticket, second_ticket;
    void **authdata;
};
// Look in the cache only, without asking the server for a ticket.
const int KRB_GC_CACHED = 2;
const int KRB_RENEW_INTERVAL = 30;  // seconds between two checks
// Shared by all cache names; 0 until the first check.
time_t krbLastRenewalCheck;

int krb5GetCredentials(KrbLib *lib, KrbContext ctx, int options, KrbCcache cc, KrbCreds *in,
                       KrbCreds **out)
{
    typedef int (*Fn)(KrbContext, int, KrbCcache, KrbCreds *, KrbCreds **);
    Fn f = krbSlot<Fn>(lib, KRBF_krb5_get_credentials);
    return f ? f(ctx, options, cc, in, out) : 1;
}

int krb5GetRenewedCreds(KrbLib *lib, KrbContext ctx, KrbCreds *out, KrbPrincipal client,
                        KrbCcache cc)
{
    typedef int (*Fn)(KrbContext, KrbCreds *, KrbPrincipal, KrbCcache, const char *);
    Fn f = krbSlot<Fn>(lib, KRBF_krb5_get_renewed_creds);
    // No service name means the ticket-granting ticket itself.
    return f ? f(ctx, out, client, cc, NULL) : 1;
}

// Puts the renewed ticket in place of the cache's content. A file cache is stored into a new
// cache beside it, renamed over the old one once whole: a store that fails midway (a full
// disk) leaves the old ticket. Other kinds are emptied and stored in place.
int krbStoreRenewed(KrbLib *lib, KrbContext kctx, KrbCcache cc, const char *ccName, KrbPrincipal client,
                    KrbCreds *fresh)
{
    const char *path = ccName;
    // "FILE:/tmp/cc" and plain "/tmp/cc" both lead to the path "/tmp/cc". A name with another
    // prefix is no file that could be replaced by a rename.
    if (!strncmp(ccName, "FILE:", 5))
        path = ccName + 5;
    else if (strchr(ccName, ':') && ccName[0] != '/')
        return krb5Call3(lib, KRBF_krb5_cc_initialize, kctx, cc, client) == 0 &&
               krb5Call3(lib, KRBF_krb5_cc_store_cred, kctx, cc, fresh) == 0;
    // The renewed cache is written beside the old one under a temporary name (what a killed
    // renewal left there goes first) and renamed over it.
    const char *slash = strrchr(path, '/');
    // The slash belongs to the folder: "/tmp/cc" gives 5, for "/tmp/". Without a slash it is 0 and
    // the current folder is used. The space added for the name includes its NUL.
    size_t folderLength = slash ? (size_t)(slash - path + 1) : 0;
    char *tmp = (char *)malloc(folderLength + FILE_TEMP_NAME_SIZE);
    if (!tmp)
        return 0;
    memcpy(tmp, path, folderLength);
    tmp[folderLength] = 0;
    fileTempSweep(AT_FDCWD, tmp);
    char name[FILE_TEMP_NAME_SIZE];
    int fd = fileTempCreate(AT_FDCWD, tmp, name, 0600);
    if (fd < 0) {
        free(tmp);
        return 0;
    }
    close(fd);
    memcpy(tmp + folderLength, name, strlen(name) + 1);
    char *tmpName = NULL;
    KrbCcache fresher = NULL;
    // The call above was needed for an unused name; the file goes again so that the library
    // creates the cache itself.
    unlink(tmp);
    int ok = asprintf(&tmpName, "FILE:%s", tmp) >= 0 &&
             krb5Call3(lib, KRBF_krb5_cc_resolve, kctx, (void *)tmpName, &fresher) == 0 &&
             krb5Call3(lib, KRBF_krb5_cc_initialize, kctx, fresher, client) == 0 &&
             krb5Call3(lib, KRBF_krb5_cc_store_cred, kctx, fresher, fresh) == 0;
    // Closed before the rename, and a failed close counts, so that only a completely stored cache
    // takes the old one's place.
    if (fresher)
        ok = krb5Call2(lib, KRBF_krb5_cc_close, kctx, fresher) == 0 && ok;
    ok = ok && rename(tmp, path) == 0;
    if (!ok)
        unlink(tmp);
    free(tmpName);
    free(tmp);
    return ok;
}

// The ticket-granting ticket of the cache's principal: renewed and stored back when it ends
// within the given minutes. A failed renewal leaves the cache as it was.
int krbRenewTicket(KrbLib *lib, const char *ccName, int minutes)
{
    KrbContext kctx = NULL;
    // Nothing has been allocated yet when one of these tests fails, so a plain return is enough.
    if (!lib || !ccName || !ccName[0] || krb5InitContext(lib, &kctx) != 0)
        return 0;
    KrbCcache cc = NULL;
    KrbPrincipal client = NULL, server = NULL;
    char *clientText = NULL;
    KrbCreds *cached = NULL;
    int renewed = 0;
    if (krb5Call3(lib, KRBF_krb5_cc_resolve, kctx, (void *)ccName, &cc) == 0 &&
        krb5Call3(lib, KRBF_krb5_cc_get_principal, kctx, cc, &client) == 0 &&
        krb5Call3(lib, KRBF_krb5_unparse_name, kctx, client, &clientText) == 0 && clientText) {
        // The realm is what follows the last '@': "user@REALM" leads to "krbtgt/REALM@REALM".
        const char *at = strrchr(clientText, '@');
        const char *realm = at ? at + 1 : "";
        char tgs[2 * KRB_FIELD_MAX + 16];
        snprintf(tgs, sizeof tgs, "krbtgt/%s@%s", realm, realm);
        KrbCreds match;
        // The zeroed members set no further conditions: client and server alone select the ticket.
        memset(&match, 0, sizeof match);
        match.client = client;
        if (krb5Call3(lib, KRBF_krb5_parse_name, kctx, tgs, &server) == 0) {
            match.server = server;
            // With minutes at 10 a ticket with 500 seconds left is renewed, since 500 <= 600, and
            // one with 700 is not. One already past its end gives a negative number and is tried
            // too. The wide type keeps the product from overflowing.
            if (krb5GetCredentials(lib, kctx, KRB_GC_CACHED, cc, &match, &cached) == 0 && cached &&
                (long long)cached->times.endtime - (long long)time(NULL) <= (long long)minutes * 60) {
                KrbCreds fresh;
                memset(&fresh, 0, sizeof fresh);
                if (krb5GetRenewedCreds(lib, kctx, &fresh, client, cc) == 0) {
                    renewed = krbStoreRenewed(lib, kctx, cc, ccName, client, &fresh);
                    // fresh is a local struct, so only its contents are freed; cached was
                    // allocated by the library and is freed whole below. match merely borrows
                    // client and server and is not freed.
                    krb5Free2(lib, KRBF_krb5_free_cred_contents, kctx, &fresh);
                }
                if (renewed)
                    kerberos_trace("Kerberos ticket of %s renewed", clientText);
            }
        }
    }
    if (cached)
        krb5Free2(lib, KRBF_krb5_free_creds, kctx, cached);
    if (clientText)
        krb5Free2(lib, KRBF_krb5_free_unparsed_name, kctx, clientText);
    if (server)
        krb5Free2(lib, KRBF_krb5_free_principal, kctx, server);
    if (client)
        krb5Free2(lib, KRBF_krb5_free_principal, kctx, client);
    if (cc)
        krb5Call2(lib, KRBF_krb5_cc_close, kctx, cc);
    krb5FreeContext(lib, kctx);
    return renewed;
}

// Being able to get accepting credentials for the host is the whole test. With the check switched
// off the answer is 0 whatever the library could do.
int krbServerSupport(KrbLib *lib, const char *host)
{
    if (!krbCheckServerSupport)
        return 0;
    KrbCred cred = NULL;
    if (!lib || !krbServerCred(lib, host, &cred))
        return 0;
    krbReleaseCred(lib, &cred);
    return 1;
}

int krbAuthTraced(KrbLib *lib, const char *host, const char *loginUser, char **userOut,
                  const void *token, int tokenLen, char *ccPath, int traceLevel)
{
    // A traceLevel of 0 keeps the current level. The level is process-wide, so other traces
    // written during this call follow it as well, and it is put back afterwards.
    int saved = ktrace_level;
    if (traceLevel)
        ktrace_level = traceLevel;
    int ok = krbAuth(lib, host, loginUser, userOut, token, tokenLen, ccPath);
    ktrace_level = saved;
    return ok;
}

KrbLib *krbMitBackend(void)
{
    return krbLoadMit() ? &krbMit : NULL;
}

KrbLib *krbVasBackend(void)
{
    return krbLoadVas() ? &krbVas : NULL;
}

}  // namespace

// ---- Client ------------------------------------------------------------------

void SetKerberosConfig(const char *principal, const char *gssLibrary, const char *krb5Library)
{
    // NULL keeps the current value. Library paths matter only until the library is loaded, since a
    // loaded one is not searched for again.
    if (principal)
        krbCopyField(KerberosPrincipalName, principal);
    if (gssLibrary)
        krbCopyField(KerberosGSSLibrary, gssLibrary);
    if (krb5Library)
        krbCopyField(KerberosKRB5Library, krb5Library);
}

void SetKerberosHostName(const char *host)
{
    if (host)
        krbCopyField(KerberosHostName, host);
}

int LoadKerberosLibrary(void)
{
    if (Vaskerberos && krbVas.loaded)
        return 1;
    // The Quest library is looked for on each call until it is found, even when MIT's is already
    // loaded, so a later call can switch the back end.
    if (krbLoadVas()) {
        Vaskerberos = 1;
        return 1;
    }
    Vaskerberos = 0;
    return krbLoadMit();
}

// The first parameter is not used; the host comes from SetKerberosHostName. A short host name is
// tried as it stands and then, if that gave no token, once more in its fully qualified form.
int Kerberos_client_establish_context(const char *, void *buf, int *len)
{
    const char *principal = krbPrincipal();
    KrbLib *lib = krbBackend();
    if (!lib)
        return 0;
    int wrote;
    int result = krbEstablish(lib, KerberosHostName, principal, buf, len, &wrote);
    // A name with a dot is taken as already qualified, so there is no second form to try.
    if (wrote || strchr(KerberosHostName, '.'))
        return result;
    char *full = getFullyQualifiedHostname(KerberosHostName);
    if (!full)
        return result;
    // The second attempt's result replaces the first one's.
    result = krbEstablish(lib, full, principal, buf, len, &wrote);
    free(full);
    return result;
}

// Finds out by really requesting a token and throwing it away. The result is the token's length,
// so 0 means no login is possible.
int IsKerberosLoginAvailable(void)
{
    const char *principal = krbPrincipal();
    KrbLib *lib = krbBackend();
    if (!lib)
        return 0;
    void *scratch = malloc(KRB_TOKEN_BUFFER_SIZE);
    if (!scratch)
        return 0;
    int len = 0, wrote;
    krbEstablish(lib, KerberosHostName, principal, scratch, &len, &wrote);
    // Goes by the length, which stays or becomes 0 when no token was copied.
    if (len <= 0 && !strchr(KerberosHostName, '.')) {
        if (char *full = getFullyQualifiedHostname(KerberosHostName)) {
            len = 0;
            krbEstablish(lib, full, principal, scratch, &len, &wrote);
            free(full);
        }
    }
    free(scratch);
    return len;
}

// ---- Not called by the client ------------------------------------------------

void SetVasLibrary(const char *path)
{
    // NULL clears the path here, while SetKerberosConfig would keep the old one.
    krbCopyField(VasLibrary, path ? path : "");
}

int SetShouldCheckForServerSupportKerberos(int flag)
{
    krbCheckServerSupport = flag;
    return krbCheckServerSupport;
}

const char *GetKerberosPrincipalName(void)
{
    return krbPrincipal();
}

int krbLibraryOpens(void)
{
    return krbOpens;
}

// Loads a library if need be, because Vaskerberos means nothing before that.
int IsVassupported(void)
{
    return LoadKerberosLibrary() && Vaskerberos;
}

void krb5_FreeKerberosLibrary(void)
{
    krbClose(&krbMit);
}

void vas_FreeKerberosLibrary(void)
{
    krbClose(&krbVas);
    // Reset so that krbBackend does not hand out the closed library.
    Vaskerberos = 0;
}

void FreeKerberosLibrary(void)
{
    // Only the back end in use is closed; the other keeps its handles if it was loaded too.
    if (Vaskerberos)
        vas_FreeKerberosLibrary();
    else
        krb5_FreeKerberosLibrary();
}

int isServerSupportKerberos(const char *host)
{
    KrbLib *lib = krbBackend();
    // The chosen function fetches its back end again, which is cheap because it is loaded by now.
    // Without any library the MIT one answers, with 0.
    return lib == &krbVas ? vas_isServerSupportKerberos(host) : krb5_isServerSupportKerberos(host);
}

int krb5_isServerSupportKerberos(const char *host)
{
    // Uses MIT's library even when Vaskerberos selects the other one.
    return krbServerSupport(krbMitBackend(), host);
}

int vas_isServerSupportKerberos(const char *host)
{
    return krbServerSupport(krbVasBackend(), host);
}

int kerberos_auth(const char *host, const char *loginUser, char **userOut, const void *token,
                  int tokenLen, char *ccPath, int traceLevel)
{
    // Called for its side effect as well: it loads the library and settles which of the two
    // handles the token.
    KrbLib *lib = krbBackend();
    if (lib == &krbVas)
        return vas_kerberos_auth(host, loginUser, userOut, token, tokenLen, ccPath, traceLevel);
    return krb5_kerberos_auth(host, loginUser, userOut, token, tokenLen, ccPath, traceLevel);
}

int krb5_kerberos_auth(const char *host, const char *loginUser, char **userOut, const void *token,
                       int tokenLen, char *ccPath, int traceLevel)
{
    return krbAuthTraced(krbMitBackend(), host, loginUser, userOut, token, tokenLen, ccPath,
                         traceLevel);
}

int vas_kerberos_auth(const char *host, const char *loginUser, char **userOut, const void *token,
                      int tokenLen, char *ccPath, int traceLevel)
{
    return krbAuthTraced(krbVasBackend(), host, loginUser, userOut, token, tokenLen, ccPath,
                         traceLevel);
}

int CheckAndRenewalKerberosDelegatedTicket(const char *ccName, int minutes)
{
    time_t now = time(NULL);
    // A check at 1000 makes one at 1020 return 0, while one at 1030 goes through. A clock set back
    // also goes through; otherwise checks would stop until the old time was reached again.
    if (krbLastRenewalCheck && now >= krbLastRenewalCheck &&
        now - krbLastRenewalCheck < KRB_RENEW_INTERVAL)
        return 0;
    // Noted before the attempt, so a failed renewal waits out the interval too.
    krbLastRenewalCheck = now;
    return krbRenewTicket(krbBackend(), ccName, minutes);
}

void kerberos_trace(const char *format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    // Text beyond 2047 characters is cut.
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (ktrace_level) {
        fputs("TRCE ", stdout);
        // The terminating NUL is written as well, ahead of the newline, so a reader of the output
        // must expect it.
        fwrite(text, 1, strlen(text) + 1, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    } else {
        debugPrintL(DEBUG_KERBEROS, "%s\n", text);
    }
}
