/*
 * Defines the message pointers and their table from the list in the header, and turns them into
 * shown texts. MSGtr looks a text up in the catalogue, and MSGtrf adds a check that a translated
 * format reads the same arguments as the English one. GetMsgStr builds on both: ownText picks the
 * text for a code, and the detail is then translated and appended.
 */
#include "session/messages.h"

#include <glib.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define TVMXC_DEFINE_MESSAGE(name, text) const char *name = text;
TVMXC_MESSAGES(TVMXC_DEFINE_MESSAGE)
#undef TVMXC_DEFINE_MESSAGE

#define TVMXC_LIST_MESSAGE(name, text) {#name, &name},
const MessageEntry messageTable[] = {TVMXC_MESSAGES(TVMXC_LIST_MESSAGE)};
#undef TVMXC_LIST_MESSAGE
const int messageCount = (int)(sizeof messageTable / sizeof messageTable[0]);

const char *MSGtr(const char *text)
{
    // gettext answers an empty id with the header of the catalogue, so an empty text must not
    // reach it.
    if (!text || !*text)
        return text;
    return dcgettext(TVMXC_DOMAIN, text, LC_MESSAGES);
}

// The arguments a printf format reads, one code each (length modifier and conversion class),
// into out; 0 for a format a catalogue may not use: positional arguments, %n, an unknown or
// unfinished conversion.
static int formatArguments(const char *f, char *out, size_t n)
{
    // Each code ends in a space: "%s:%d" gives "s i ", "%*ld" gives "int li ". Flags, widths in
    // digits and precisions in digits leave no trace, so a translation may change them.
    size_t k = 0;
    auto put = [&](const char *code) {
        for (; *code; code++) {
            if (k + 1 >= n)
                return 0;
            out[k++] = *code;
        }
        out[k++] = ' ';
        return 1;
    };
    // A width or precision: '*' takes an int argument; digits follow either way.
    auto field = [&] {
        if (*f == '*') {
            if (!put("int"))
                return 0;
            f++;
        }
        while (*f >= '0' && *f <= '9')
            f++;
        return 1;
    };
    for (; *f; f++) {
        if (*f != '%')
            continue;
        f++;
        if (*f == '%')
            continue;
        // The test for the end comes first because strchr also finds the terminating zero.
        while (*f && strchr("-+ #0'I", *f))
            f++;
        if (!field())
            return 0;
        // The digits of "%1$s" were read as a width, so the dollar sign shows up here.
        if (*f == '$')
            return 0;
        if (*f == '.') {
            f++;
            if (!field())
                return 0;
        }
        char length[3] = {0, 0, 0};
        if (*f && strchr("hlLqjzt", *f)) {
            length[0] = *f++;
            // Only hh and ll are doubled lengths.
            if ((length[0] == 'h' || length[0] == 'l') && *f == length[0])
                length[1] = *f++;
        }
        const char *kind;
        // Conversions that read the same kind of argument share a class, so a translation may use
        // %u or %x for %d.
        if (!*f)
            return 0;
        else if (strchr("diouxXc", *f))
            kind = *f == 'c' ? "c" : "i";
        else if (strchr("fFeEgGaA", *f))
            kind = "f";
        else if (*f == 's' || *f == 'p')
            kind = *f == 's' ? "s" : "p";
        else
            return 0;  // %n and the unknown ones
        char code[8];
        snprintf(code, sizeof code, "%s%s", length, kind);
        if (!put(code))
            return 0;
    }
    out[k] = 0;
    return 1;
}

const char *MSGtrf(const char *format)
{
    const char *t = MSGtr(format);
    // gettext returns the very pointer it was given when it has no translation.
    if (!t || t == format)
        return format;
    char want[256], got[256];
    // With "%s:%d" in English, a translation with "%d %s" gives "i s " instead of "s i " and is
    // refused.
    if (!formatArguments(format, want, sizeof want) || !formatArguments(t, got, sizeof got) || strcmp(want, got))
        return format;
    return t;
}

int MSGlocalTime(char *out, size_t n, const char *format, const struct tm *when)
{
    if (!n)
        return 0;
    out[0] = 0;
    char raw[256];
    if (!strftime(raw, sizeof raw, format, when))
        return 0;
    // The names come in the locale's charset; a Latin-1 locale's "M\xe4rz" is no UTF-8.
    gchar *text = g_get_charset(NULL) ? g_strdup(raw) : g_locale_to_utf8(raw, -1, NULL, NULL, NULL);
    // The bytes may not fit the charset the locale reports. Latin-1 gives every byte a character,
    // so it serves as the fallback.
    if (text && !g_utf8_validate(text, -1, NULL)) {
        g_free(text);
        text = NULL;
    }
    if (!text)
        text = g_convert(raw, -1, "UTF-8", "ISO-8859-1", NULL, NULL, NULL);
    // Measured after conversion: "M\xe4rz" grows from four bytes to five, so n must be at least 6.
    int ok = text && strlen(text) < n;
    if (ok)
        memcpy(out, text, strlen(text) + 1);
    g_free(text);
    return ok;
}

int MSGbindDomain(const char *installDir)
{
    if (!installDir || !*installDir)
        return 0;
    // sizeof counts the terminating zero, so "/opt/x" needs 6 + 8 = 14 bytes.
    size_t n = strlen(installDir) + sizeof "/locale";
    char *dir = (char *)malloc(n);
    if (!dir)
        return 0;
    snprintf(dir, n, "%s/locale", installDir);
    int ok = bindtextdomain(TVMXC_DOMAIN, dir) != NULL && bind_textdomain_codeset(TVMXC_DOMAIN, "UTF-8") != NULL;
    // bindtextdomain keeps its own copy of the name.
    free(dir);
    return ok;
}

struct EndCodeText {
    int code;
    const char *const *text;  // NULL: the code has no text of its own
};

// Codes 0, 14 and 254 are handled in ownText before this table is searched. A NULL entry gives an
// empty text, while a code that is not listed gives "Unknown."
static const EndCodeText endCodeTexts[] = {
    {1, &MSGErrProxyXSelNoData},
    {2, &MSGErrProxyXSelBadFormat},
    {3, &MSGErrProxyXSelInternalErr},
    {5, &MSGErrProxyWriteLogFile},
    {6, &MSGErrProxyXDMCPHost},
    {7, &MSGErrProxyRExecHost},
    {8, &MSGErrProxyRExecUserID},
    {9, &MSGErrProxyRExecPasswd},
    {10, &MSGErrProxyRExecCommand},
    {11, &MSGErrProxyXDMCPTimeout},
    {12, &MSGErrProxyRExecUnknownMethod},
    {13, &MSGErrProxyXDMCPHost},
    {15, &MESGInfoProxyUnauthorizedXConnection},
    {248, NULL},
    {249, &MESGInfoProxySystemTerminate},
    {250, &MESGInfoProxyRemoteUserSuspend},
    {251, &MESGInfoProxyRemoteUserTerminate},
    {252, &MESGInfoProxyAdminSuspend},
    {253, &MESGInfoProxyAdminTerminate},
    {255, NULL},
    {257, &MSGErrXAuth},
    {258, &MSGErrRejectedByProxy},
    {259, &MSGErrLostProxy},
    {266, &MSGErrFontUnavailable},
    {267, &MSGErrBadVisual},
    {268, &MSGErrBadDepth},
};

static const char unknownText[] = "Unknown.";

// The translated text of a code alone (a new text), "" for a code without one.
static char *ownText(int code, int hasDetail)
{
    // With a detail the text introduces the remote host's reply; without one it reports the
    // failure itself.
    if (code == 0 || code == 14)
        return strdup(MSGtr(hasDetail ? MESGInfoProxyRCMDReply : MSGErrProxyRCMDFail));
    // Date and time are those of this call on the client's clock; they stay empty if the
    // conversion fails.
    if (code == 254) {
        time_t now = time(NULL);
        struct tm tmv;
        char date[64] = "", clock[64] = "";
        if (localtime_r(&now, &tmv)) {
            MSGlocalTime(date, sizeof date, "%A %B %d, %Y", &tmv);
            MSGlocalTime(clock, sizeof clock, "%H:%M:%S", &tmv);
        }
        char *s = NULL;
        if (asprintf(&s, MSGtrf(MSGErrProxyAdmin_ss), date, clock) < 0)
            return NULL;
        return s;
    }
    for (const EndCodeText &e : endCodeTexts)
        if (e.code == code)
            return strdup(e.text ? MSGtr(*e.text) : "");
    return strdup(MSGtr(unknownText));
}

char *GetMsgStr(int code, const char *detail)
{
    // An empty detail counts as none.
    int hasDetail = detail && *detail;
    char *own = ownText(code, hasDetail);
    if (!own || !hasDetail)
        return own;
    // The detail is looked up as a message id too, and stays as it is when the catalogue lacks it.
    const char *tdetail = MSGtr(detail);
    // Codes 248 and 255 come here: the detail stands alone, without a separator.
    if (!*own) {
        free(own);
        return strdup(tdetail);
    }
    char *s = NULL;
    // asprintf leaves s undefined on failure, and the caller is to get NULL.
    if (asprintf(&s, "%s\r%s", own, tdetail) < 0)
        s = NULL;
    free(own);
    return s;
}
