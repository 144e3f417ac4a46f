// File lists: entries, change detection and path correction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/debug.h"
#include "foundation/filelist.h"
#include "harness/capture.h"

namespace {

// A PLIST is the pointer to its first node, so null is an empty list and gives an empty vector.
// The order is the list's own.
std::vector<std::string> paths(PLIST l) {
    std::vector<std::string> v;
    for (PLIST_NODE *n = l; n; n = n->next) v.push_back(FLE_GetFilePath((FLE *)n->data));
    return v;
}

}  // namespace

TEST(FileList, EntriesHoldCopies) {
    // The list starts as null and the add call takes its address, since the first entry becomes
    // the head.
    PLIST l = nullptr;
    std::string p = "/srv/spool/job1.ps", h = "abc=";
    ASSERT_EQ(FILELISTaddFileToList(&l, p.c_str(), h.c_str(), -1, 7), 1);
    ASSERT_EQ(FILELISTaddFileToList(&l, "plain", "h2", 12, 0), 1);
    // Changing the caller's strings afterwards must not show in the entry.
    p[1] = 'X';
    h[0] = 'X';
    FLE *e = (FLE *)PLIST_NodeAt(l, 0);
    EXPECT_STREQ(FLE_GetFilePath(e), "/srv/spool/job1.ps");
    EXPECT_STREQ(FLE_GetHash(e), "abc=");
    EXPECT_EQ(FLE_GetFileSize(e), -1);
    EXPECT_EQ(e->flags, 7);
    EXPECT_STREQ(FLE_GetFileName(e), "job1.ps");
    FLE *f = (FLE *)PLIST_NodeAt(l, 1);
    // Without a slash the whole path is the file name.
    EXPECT_STREQ(FLE_GetFileName(f), "plain");
    ASSERT_EQ(FLE_UpdateHash(f, "new"), 1);
    EXPECT_STREQ(FLE_GetHash(f), "new");
    // Lives on the stack with no path and is never linked into l, so FILELISTfree does not touch
    // it.
    FLE none = {nullptr, nullptr, -1, 0};
    EXPECT_EQ(FLE_GetFileName(&none), nullptr);
    FILELISTfree(l);
}

TEST(FileList, ChangedFiles) {
    PLIST ref = nullptr, cur = nullptr;
    FILELISTaddFileToList(&ref, "/a", "h1", 10, 0);
    FILELISTaddFileToList(&ref, "/b", "h2", 20, 0);
    FILELISTaddFileToList(&ref, "/c", "h3", 30, 0);
    FILELISTaddFileToList(&cur, "/a", "h1", 10, 0);
    FILELISTaddFileToList(&cur, "/b", "h2", 21, 0);  // size alone differs
    FILELISTaddFileToList(&cur, "/C", "h3", 30, 0);  // paths compare with case
    FILELISTaddFileToList(&cur, "/c", "hX", 30, 0);  // hash differs
    PLIST same = FILELISTgetChangedFile(ref, ref);
    EXPECT_EQ(same, nullptr);
    // An entry of cur is reported unless ref has one with the same path, hash and size. "/a"
    // matches in all three; the other three each miss in one. The result keeps the order of cur.
    PLIST changed = FILELISTgetChangedFile(ref, cur);
    EXPECT_EQ(paths(changed), (std::vector<std::string>{"/b", "/C", "/c"}));
    // Copies, not shared entries.
    EXPECT_NE(PLIST_NodeAt(changed, 0), PLIST_NodeAt(cur, 1));
    // Each list owns its entries, so all three have to be freed, and the order does not matter.
    FILELISTfree(changed);
    FILELISTfree(ref);
    FILELISTfree(cur);
}

TEST(FileList, CorrectPathTakesFullPathAndHash) {
    PLIST l = nullptr, full = nullptr;
    FILELISTaddFileToList(&l, "x.txt", "old", 1, 0);
    FILELISTaddFileToList(&l, "nomatch", "keep", 1, 0);
    FILELISTaddFileToList(&l, "/already/x.txt", "keep2", 1, 0);
    FILELISTaddFileToList(&full, "/home/u/ax.txt", "wrong", 1, 0);  // must end in "/x.txt"
    FILELISTaddFileToList(&full, "/home/u/x.txt", "new", 1, 0);
    // An entry is matched with a slash put before its path: "x.txt" looks for an ending "/x.txt",
    // which "/home/u/ax.txt" lacks. On a match both path and hash are taken over; entries without
    // one keep theirs.
    FILELISTcorrectPath(l, full);
    EXPECT_EQ(paths(l), (std::vector<std::string>{"/home/u/x.txt", "nomatch", "/already/x.txt"}));
    EXPECT_STREQ(FLE_GetHash((FLE *)PLIST_NodeAt(l, 0)), "new");
    EXPECT_STREQ(FLE_GetHash((FLE *)PLIST_NodeAt(l, 1)), "keep");
    FILELISTfree(l);
    FILELISTfree(full);
}

TEST(FileList, DebugPrint) {
    PLIST l = nullptr;
    FILELISTaddFileToList(&l, "/a", "h1", 1, 0);
    FILELISTaddFileToList(&l, "/b", "h2", 1, 0);
    // Set before the capture starts, because changing the mask can print a notice of its own.
    unsigned old = debugSetMask(DEBUG_FILES);
    harness::CaptureFd cap;
    FILELISTdebugPrintFiles(l, DEBUG_FILES);
    FILELISTdebugPrintFiles(l, DEBUG_NET);
    std::string text = cap.finish();
    debugSetMask(old);
    EXPECT_NE(text.find("Files: 2\n"), std::string::npos);
    EXPECT_NE(text.find("\tFilename: /b\tHash: h2\n"), std::string::npos);
    // The first and last finds agree, so the header was printed once: the DEBUG_NET call shares no
    // bit with the mask and stayed silent.
    EXPECT_EQ(text.find("Files: 2\n"), text.rfind("Files: 2\n"));
    FILELISTfree(l);
}
