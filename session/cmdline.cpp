/*
 * Turns the program's arguments into a connection record in two passes. The scan looks each word
 * up in a table and gathers the choices in a ParsedLine, though display, trace and log options act
 * at once. Only after the whole line is accepted is a temporary record read from the document or
 * made new, overlaid with the given options and copied to the caller's record. The password copy
 * is wiped on each way out.
 */
#include "session/cmdline.h"

#include "engine/engine.h"
#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/net.h"
#include "foundation/strutil.h"
#include "foundation/trace.h"
#include "foundation/version.h"
#include "link/sio.h"
#include "session/config.h"
#include "session/upcalls.h"
#include "session/messages.h"
#include "session/program.h"
#include "session/utils.h"

#include <stdlib.h>
#include <string.h>

enum OptionCode {
    OPT_CONFIGOPTS,
    OPT_XRUNSPECOPTS,
    OPT_EDITCONNDOC,
    OPT_DELETECONNDOC,
    OPT_HOST,
    OPT_USER,
    OPT_PASSWORD,
    OPT_EPASSWORD,
    OPT_XDESKSET,
    OPT_XRUNSPEC,
    OPT_DOCUMENT,
    OPT_DISPLAY,
    OPT_JOIN,
    OPT_RESUME,
    OPT_HELP,
    OPT_VERSION,
    OPT_DUMP,
    OPT_DUMPMASK,
    OPT_LOG,
    OPT_DEBUGMASK,
};

struct CommandOption {
    const char *name;  // the word without its first "-"
    OptionCode code;
    int takesValue;
};

// Names are compared after one "-" is dropped: "-h" finds "h" and "--host" finds "-host". So "--"
// finds the entry "-", whose value is the document, which allows a document name that starts with
// "-". A lone "-" matches nothing and fails the line.
static const CommandOption commandOptions[] = {
    {"-configopts", OPT_CONFIGOPTS, 0},     {"co", OPT_CONFIGOPTS, 0},
    {"-xrunspecopts", OPT_XRUNSPECOPTS, 0}, {"xo", OPT_XRUNSPECOPTS, 0},
    {"-editconndoc", OPT_EDITCONNDOC, 0},   {"e", OPT_EDITCONNDOC, 0},
    {"-deleteconndoc", OPT_DELETECONNDOC, 0}, {"d", OPT_DELETECONNDOC, 0},
    {"-host", OPT_HOST, 1},                 {"h", OPT_HOST, 1},
    {"-user", OPT_USER, 1},                 {"u", OPT_USER, 1},
    {"-password", OPT_PASSWORD, 1},         {"p", OPT_PASSWORD, 1},
    {"-epassword", OPT_EPASSWORD, 1},       {"pp", OPT_EPASSWORD, 1},
    {"-xdeskset", OPT_XDESKSET, 1},         {"c", OPT_XDESKSET, 1},
    {"-xrunspec", OPT_XRUNSPEC, 1},         {"x", OPT_XRUNSPEC, 1},
    {"-", OPT_DOCUMENT, 1},
    {"-display", OPT_DISPLAY, 1},
    {"-join", OPT_JOIN, 0},                 {"j", OPT_JOIN, 0},
    {"-resume", OPT_RESUME, 1},
    {"-reconnect", OPT_RESUME, 1},
    {"-help", OPT_HELP, 0},
    {"-version", OPT_VERSION, 0},           {"v", OPT_VERSION, 0},
    {"-dump", OPT_DUMP, 1},
    {"-dumpmask", OPT_DUMPMASK, 1},
    {"-log", OPT_LOG, 1},
    {"-debugmask", OPT_DEBUGMASK, 1},
};

// Case is ignored, so two names that differ only in case cannot mean different options.
static const CommandOption *findOption(const char *name)
{
    for (const CommandOption &o : commandOptions)
        if (stricmp(o.name, name) == 0)
            return &o;
    return NULL;
}

// What the scan collects before the record is built.
struct ParsedLine {
    // The const texts point into argv and are not freed here.
    const char *host;
    const char *user;
    // An owned heap copy; replace or drop it through setPassword so the old text is wiped before
    // it is freed.
    char *password;
    const char *xdeskset;
    const char *xrunspec;
    const char *document;
    int mode;
    int deleteDocument;
    int help;
    int version;
    unsigned int debugMask;
};

// Takes ownership of value; NULL just wipes and drops the current password.
static void setPassword(ParsedLine *p, char *value)
{
    if (p->password) {
        memset(p->password, 0, strlen(p->password));
        free(p->password);
    }
    p->password = value;
}

// The word is copied; blanking it keeps the password out of the process table.
static void takePassword(ParsedLine *p, char *word, int enciphered)
{
    char *value = NULL;
    if (enciphered)
        UTILSdecryptPassword(word, &value);
    else
        value = strdup(word);
    // An empty text replaces a failed copy, so the option still counts as given and overrides the
    // document's password.
    setPassword(p, value ? value : strdup(""));
    memset(word, 0, strlen(word));
}

// Needs at least one digit, otherwise returns 0 and leaves the mask alone. "0x1F" is read from
// "1F" in base 16 and gives 31.
static int readDebugMask(const char *text, unsigned int *mask)
{
    int base = strncmp(text, "0x", 2) == 0 ? 16 : 10;
    const char *digits = base == 16 ? text + 2 : text;
    char *end = NULL;
    unsigned long v = strtoul(digits, &end, base);
    if (end == digits)
        return 0;
    *mask = (unsigned int)v;
    return 1;
}

// Returns 0 only for a second document. value is NULL for options whose takesValue is 0, so their
// cases must not use it.
static int applyOption(const CommandOption *o, char *value, ParsedLine *p, char **displayName, TvmConnection *record)
{
    switch (o->code) {
    // The mode options share one field, so the last one on the line wins.
    case OPT_CONFIGOPTS: p->mode = TVM_MODE_XDESKSET_EDITOR; break;
    case OPT_XRUNSPECOPTS: p->mode = TVM_MODE_XRUNSPEC_EDITOR; break;
    case OPT_EDITCONNDOC: p->mode = TVM_MODE_EDIT_DOCUMENT; break;
    case OPT_DELETECONNDOC: p->deleteDocument = 1; break;
    case OPT_HOST: p->host = value; break;
    case OPT_USER: p->user = value; break;
    case OPT_PASSWORD: takePassword(p, value, 0); break;
    case OPT_EPASSWORD: takePassword(p, value, 1); break;
    case OPT_XDESKSET: p->xdeskset = value; break;
    case OPT_XRUNSPEC: p->xrunspec = value; break;
    case OPT_DOCUMENT:
        if (p->document)
            return 0;
        p->document = value;
        break;
    case OPT_DISPLAY: UTILSsetString(displayName, value); break;
    case OPT_JOIN: p->mode = TVM_MODE_JOIN; break;
    case OPT_RESUME:
        p->mode = TVM_MODE_RESUME;
        UTILSsetString(&record->resumeSession, value);
        break;
    case OPT_HELP: p->help = 1; break;
    case OPT_VERSION: p->version = 1; break;
    case OPT_DUMP:
        sioAttachTraceSink();  // a "host:port,name" target opens a socket sink
        _debugSink(value);
        break;
    case OPT_DUMPMASK: set_trace_mask(value); break;
    case OPT_LOG: qrnsetlog(value, CONFIGgetUserTVMVerDir()); break;
    case OPT_DEBUGMASK: readDebugMask(value, &p->debugMask); break;
    }
    return 1;
}

// "[owner;]name": after the last ";" the name; before it "-..." sets the shared flag,
// anything else is the owner.
static void applyFileText(const char *text, int *shared, char **name, char **owner)
{
    // An option that was not given arrives as NULL and leaves the document's values as they are.
    if (!text || !*text)
        return;
    // The last ";" splits, so an owner may contain one: "a;b;c" gives the name "c" and the owner
    // "a;b".
    const char *semi = strrchr(text, ';');
    if (!semi) {
        UTILSsetString(name, text);
        return;
    }
    UTILSsetString(name, semi + 1);
    if (text[0] == '-') {
        *shared = 1;
        return;
    }
    char *own = strndup(text, (size_t)(semi - text));
    UTILSsetString(owner, own ? own : "");
    free(own);
}

// Cuts "host[:port]"; 0 for a port outside 1-65535.
static int splitHost(const char *text, char **host, int *port)
{
    // On success the caller owns *host; on failure the copy is freed and *host is not set.
    char *h = strdup(text);
    if (!h)
        return 0;
    *port = TVM_DEFAULT_PORT;
    char *sep = FindPortSeperator(h);
    if (sep) {
        *sep = 0;
        long v = 0;
        const char *d = sep + 1;
        // Stopping once v passes 65535 keeps long numbers from overflowing: "99999999" ends at
        // 99999 and is refused.
        for (; *d >= '0' && *d <= '9' && v <= 65535; d++)
            v = v * 10 + (*d - '0');
        if (v > 65535) {
            free(h);
            return 0;
        }
        // With nothing after the separator, as in "box:", v stays 0 and the default port stands.
        if (v > 0)
            *port = (int)v;
    }
    *host = h;
    return 1;
}

static void freeRecordCopy(TvmConnection *c)
{
    CONNECTfreeTvmConnection(c);
    free(c);
}

int processCommandLine(int argc, char **argv, char **displayName, TvmConnection *record)
{
    ParsedLine p;
    memset(&p, 0, sizeof p);
    p.debugMask = debugGetMask();
    int ok = 1;
    for (int i = 1; ok && i < argc; i++) {
        char *word = argv[i];
        if (!word)
            continue;
        // A bare word is the document, and shares its single place with the "--" form.
        if (word[0] != '-') {
            if (p.document)
                ok = 0;
            else
                p.document = word;
            continue;
        }
        const CommandOption *o = findOption(word + 1);
        if (!o) {
            ok = 0;
            break;
        }
        char *value = NULL;
        if (o->takesValue) {
            if (i + 1 >= argc || !argv[i + 1]) {
                ok = 0;
                break;
            }
            // The next word is taken whatever it looks like: "-h -u" makes "-u" the host.
            value = argv[++i];
        }
        ok = applyOption(o, value, &p, displayName, record);
    }
    if (!ok) {
        setPassword(&p, NULL);
        return 0;
    }

    // Set before engine_init, so the new mask already holds while the engine starts.
    if (p.debugMask != debugGetMask())
        debugSetMask(p.debugMask);
    engine_init();

    char *host = NULL;
    int port = TVM_DEFAULT_PORT;
    if (p.host && !splitHost(p.host, &host, &port)) {
        setPassword(&p, NULL);
        return 0;
    }

    TvmConnection *filled = NULL;
    int haveDocument = p.document && *p.document;
    // Edit mode accepts a document that can't be read and starts from a new record; the path is
    // still stored below. In other modes such a document goes to the reader, and a NULL from it
    // ends the call.
    if (haveDocument && !(p.mode == TVM_MODE_EDIT_DOCUMENT && !canReadFile(p.document))) {
        filled = CONNECTreadConnectionDoc(p.document);
        if (!filled) {
            free(host);
            setPassword(&p, NULL);
            return 0;
        }
    } else {
        filled = CONNECTnewTvmConnection();
        if (!filled) {
            free(host);
            setPassword(&p, NULL);
            return 0;
        }
    }

    const VER *client = TVMCgetVersion();
    if (filled->documentVersion && !VER_sameProduct(filled->documentVersion, client) &&
        VER_greaterThan(client, filled->documentVersion))
        TVMCshowMessage(GUI_MSG_WARNING, MESGInfoResaveOldTvmFile);

    if (p.host) {
        free(filled->server);
        filled->server = host;
        // The record owns the text now; clearing the pointer keeps the free below from releasing
        // it twice.
        host = NULL;
        // The port follows the host: a host given without one replaces the document's port with
        // the default.
        filled->port = port;
    }
    if (p.user)
        UTILSsetString(&filled->user, p.user);
    if (p.password)
        UTILSsetString(&filled->password, p.password);
    applyFileText(p.xdeskset, &filled->xdesksetShared, &filled->xdesksetName, &filled->xdesksetOwner);
    applyFileText(p.xrunspec, &filled->xrunspecShared, &filled->xrunspecName, &filled->xrunspecOwner);
    if (haveDocument)
        UTILSsetString(&filled->documentPath, p.document);

    CONNECTtvmConnectionCopy(filled, record);
    freeRecordCopy(filled);
    free(host);
    setPassword(&p, NULL);

    // Reached only after the document's contents are in the record, so a line that fails earlier
    // leaves the file in place.
    if (p.deleteDocument && haveDocument)
        deleteFile(p.document);
    // Set after the copy, which could otherwise overwrite these fields with the temporary record's
    // values.
    record->launchMode = p.mode;
    record->help = p.help;
    record->version = p.version;
    return 1;
}
