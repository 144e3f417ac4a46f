// The command line and the connection document it names: the input is the words of the
// line (each ended by a NUL) up to an empty word, then the document's bytes. A word "@doc"
// names the document file. The trace and log options ("-dump", "-log") are left out: they
// open sockets and files of the process, outside what one input may change; so is
// "-deleteconndoc", which would delete whatever file a word names.
#include "foundation/debug.h"
#include "foundation/pwdcipher.h"
#include "foundation/trace.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "session/cmdline.h"
#include "session/connection.h"
#include "tests/harness/fakegui.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

static char docPath[300];

static int sideEffect(const std::string &w)
{
    const char *s = w.c_str();
    while (*s == '-')
        s++;
    return s != w.c_str() && (strcasecmp(s, "dump") == 0 || strcasecmp(s, "log") == 0 ||
                              strcasecmp(s, "deleteconndoc") == 0 || strcasecmp(s, "d") == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!docPath[0]) {
        const char *dir = fuzz_scratch_dir("cmdline-fuzz");
        if (!dir)
            return 0;
        snprintf(docPath, sizeof docPath, "%s/doc.tvm", dir);
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
        PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567");
        fakegui::install();
    }
    ampBegin("cmdline_fuzz");
    ampPeer(size);
    std::vector<std::string> words;
    size_t at = 0;
    while (at < size) {
        const uint8_t *nul = (const uint8_t *)memchr(data + at, 0, size - at);
        size_t end = nul ? (size_t)(nul - data) : size;
        std::string w((const char *)data + at, end - at);
        at = end + 1;
        if (w.empty())
            break;
        if (w == "@doc")
            w = docPath;
        words.push_back(sideEffect(w) ? std::string("-v") : w);
    }
    FILE *f = fopen(docPath, "wb");
    if (f) {
        if (at < size)
            fwrite(data + at, 1, size - at, f);
        fclose(f);
    }
    std::vector<std::vector<char>> store;
    store.push_back({'t', 'v', 'm', 'x', 'c', 0});
    for (const std::string &w : words)
        store.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    std::vector<char *> argv;
    for (auto &w : store)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    unsigned int mask = debugGetMask();
    uint32_t trace = __trace__;
    char *display = NULL;
    TvmConnection rec;
    memset(&rec, 0, sizeof rec);
    if (processCommandLine((int)store.size(), argv.data(), &display, &rec)) {
        char *full = CONNECTgetFullServerName(&rec);
        free(full);
        // what was read can be written back as a document and read again
        if (rec.documentPath && CONNECTsaveConnectionDoc(docPath, &rec)) {
            TvmConnection *again = CONNECTreadConnectionDoc(docPath);
            if (again) {
                CONNECTfreeTvmConnection(again);
                free(again);
            }
        }
    }
    CONNECTfreeTvmConnection(&rec);
    free(display);
    debugSetMask(mask);
    __trace__ = trace;
    fakegui::state() = fakegui::State();
    fuzz_scratch_empty();
    ampEnd();
    return 0;
}
