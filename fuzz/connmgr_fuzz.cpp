// The connection-server texts the connection manager parses: redirect and proxy-manager
// addresses, session texts and the node lines of ".clusterHosts" (rewritten with the nodes a
// server names). Any bytes must parse or be refused, and the file rewrite must stay bounded.
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "src/query.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

static char filePath[300];

static void addNode(PLIST *nodes, const std::string &text)
{
    ClusterNode *n = (ClusterNode *)calloc(1, sizeof *n);
    if (!n)
        return;
    size_t comma = text.find(',');
    n->name = strdup(text.substr(0, comma).c_str());
    n->port = comma == std::string::npos ? 0 : atoi(text.c_str() + comma + 1);
    if (!n->name || !PLIST_AddToEnd(nodes, n)) {
        free(n->name);
        free(n);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!filePath[0]) {
        const char *dir = fuzz_scratch_dir("connmgr-fuzz");
        if (!dir)
            return 0;
        snprintf(filePath, sizeof filePath, "%s/.clusterHosts", dir);
    }
    ampBegin("connmgr_fuzz");
    ampPeer(size);
    // One text up to the first NUL (an address or session text, as a server would send it),
    // the rest the file's contents.
    std::string all((const char *)data, size);
    size_t nul = all.find('\0');
    std::string text = all.substr(0, nul);
    std::string file = nul == std::string::npos ? "" : all.substr(nul + 1);

    char *host = NULL;
    int port = 0;
    if (CONNECTparseHostAndPort(text.c_str(), &host, &port))
        free(host);
    char *h = NULL;
    uint16_t display = 0;
    CONNmngrGetHostAndDisplay(text.c_str(), &h, &display);
    free(h);

    FILE *f = fopen(filePath, "wb");
    if (!f) {
        ampEnd();
        return 0;
    }
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    PLIST nodes = NULL;
    addNode(&nodes, text);
    addNode(&nodes, "n2,5501");
    addNode(&nodes, ",0");
    CONNmngrUpdateClusterFile(filePath, nodes, "cm.host", 5500);
    freeNodeList(nodes);
    fuzz_scratch_clear(1);
    ampEnd();
    return 0;
}
