// A host row comes from the session proxy: any bytes split into three cells that lie
// inside the first 255 bytes and rebuild into a row text without overrun.
#include "dialogs/xdmcp.h"
#include "fuzz/amplify.h"

#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ampBegin("xdmcp_host_fuzz");
    ampPeer(size);
    char *text = (char *)malloc(size + 1);
    if (!text) {
        ampEnd();
        return 0;
    }
    memcpy(text, data, size);
    text[size] = 0;
    char *name, *address, *status;
    XDMCPsplitHostText(text, &name, &address, &status);
    if (strlen(name) + strlen(address) + strlen(status) > 255)
        abort();
    gchar *row = g_strdup_printf("%s  (%s)  (%s)", name, address, status);
    g_free(row);
    g_free(name);
    g_free(address);
    g_free(status);
    free(text);
    ampEnd();
    return 0;
}
