#include "session/messages.h"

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
    if (!text || !*text)
        return text;
    return dcgettext(TVMXC_DOMAIN, text, LC_MESSAGES);
}

struct EndCodeText {
    int code;
    const char *const *text;  // NULL: the code has no text of its own
};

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
    if (code == 0 || code == 14)
        return strdup(MSGtr(hasDetail ? MESGInfoProxyRCMDReply : MSGErrProxyRCMDFail));
    if (code == 254) {
        time_t now = time(NULL);
        struct tm tmv;
        char date[64] = "", clock[64] = "";
        if (localtime_r(&now, &tmv)) {
            strftime(date, sizeof date, "%A %B %d, %Y", &tmv);
            strftime(clock, sizeof clock, "%H:%M:%S", &tmv);
        }
        char *s = NULL;
        if (asprintf(&s, MSGtr(MSGErrProxyAdmin_ss), date, clock) < 0)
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
    int hasDetail = detail && *detail;
    char *own = ownText(code, hasDetail);
    if (!own || !hasDetail)
        return own;
    const char *tdetail = MSGtr(detail);
    if (!*own) {
        free(own);
        return strdup(tdetail);
    }
    char *s = NULL;
    if (asprintf(&s, "%s\r%s", own, tdetail) < 0)
        s = NULL;
    free(own);
    return s;
}
