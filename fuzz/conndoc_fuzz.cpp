// Connection documents come from elsewhere (mail, shares): any bytes must read as a record
// or fail cleanly, and the host text parser must accept or refuse what they carry.
#include "foundation/pwdcipher.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "session/connection.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char docPath[300];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!docPath[0]) {
        const char *dir = fuzz_scratch_dir("conndoc-fuzz");
        if (!dir)
            return 0;
        snprintf(docPath, sizeof docPath, "%s/doc", dir);
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
        PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567");
    }
    FILE *f = fopen(docPath, "wb");
    if (!f)
        return 0;
    ampBegin("conndoc_fuzz");
    ampPeer(size);
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    TvmConnection *c = CONNECTreadConnectionDoc(docPath);
    if (c) {
        char *host = NULL;
        int port = 0;
        if (c->server && CONNECTparseHostAndPort(c->server, &host, &port))
            free(host);
        char *full = CONNECTgetFullServerName(c);
        free(full);
        CONNECTfreeTvmConnection(c);
        free(c);
    }
    ampEnd();
    return 0;
}
