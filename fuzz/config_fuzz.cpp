// INI text as a server's file or a local one holds it: read into sections, each key looked up
// and changed, merged into a second file, written out and read back, which must give the
// same sections, keys and values.
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "src/config.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char iniPath[300], outPath[300];

[[noreturn]] static void fail(const char *what, const char *name)
{
    fprintf(stderr, "config_fuzz: %s (%s)\n", what, name ? name : "");
    abort();
}

static void same(const CfgFile *a, const CfgFile *b)
{
    if (a->count != b->count)
        fail("section count changed on reading back", "");
    for (int i = 0; i < a->count; i++) {
        const CfgBlock *x = a->blocks[i], *y = b->blocks[i];
        if (strcmp(x->name, y->name) || x->count != y->count)
            fail("section changed on reading back", x->name);
        for (int j = 0; j < x->count; j++)
            if (strcmp(x->entries[j].key, y->entries[j].key) || strcmp(x->entries[j].value, y->entries[j].value))
                fail("key changed on reading back", x->entries[j].key);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!iniPath[0]) {
        const char *dir = fuzz_scratch_dir("config-fuzz");
        if (!dir)
            return 0;
        snprintf(iniPath, sizeof iniPath, "%s/in.ini", dir);
        snprintf(outPath, sizeof outPath, "%s/out.ini", dir);
    }
    ampBegin("config_fuzz");
    ampPeer(size);
    FILE *f = fopen(iniPath, "wb");
    if (!f) {
        ampEnd();
        return 0;
    }
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    CfgFile *file = CFG_readFromDisk(iniPath);
    if (file) {
        static char value[CFG_VALUE_SIZE];
        CfgFile *merged = CFG_newFile();
        CFG_addEmptySectionToFile(merged, "General");
        for (int i = 0; i < file->count; i++) {
            CfgBlock *b = file->blocks[i];
            if (CFG_getSection(file, b->name) != b)
                fail("a section is not found by its name", b->name);
            for (int j = 0; j < b->count; j++) {
                CFG_getKey(b, b->entries[j].key, value, "");
                CFG_getIntKey(b, b->entries[j].key, 0);
            }
            CFG_getKey(b, "Missing", value, "d");
            if (CFG_countChangedKeys(b))
                fail("keys read from disk are changed", b->name);
            CFG_addSectionToFile(merged, b);
        }
        CFG_countChangedSections(merged);
        CFG_clearChangedFlagFile(merged);
        if (CFG_writeToDisk(file, outPath)) {
            CfgFile *again = CFG_readFromDisk(outPath);
            if (!again)
                fail("a written file does not read back", "");
            same(file, again);
            CFG_freeFile(again);
        }
        if (file->count) {
            CfgBlock *b = file->blocks[0];
            CFG_setKey(b, "Added", "1");
            CFG_setKey(b, b->count ? b->entries[0].key : "k", "changed");
            if (!CFG_countChangedKeys(b))
                fail("a set key is not changed", b->name);
        }
        CFG_clearFile(merged);
        CFG_freeFile(merged);
        CFG_freeFile(file);
    }
    ampEnd();
    return 0;
}
