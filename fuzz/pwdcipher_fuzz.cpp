// Password cipher decoders (and base64) on arbitrary cipher texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/pwdcipher.h"
#include "fuzz/amplify.h"

// Cuts the input at its first NUL and gives that text to each decryption method twice, once
// through the call that returns a new string and once in place, then to the base64 routines. The
// keys are set on the first input and stay for the whole process.
static int runInput(const uint8_t *data, size_t size) {
    static bool keyed = false;
    if (!keyed) {
        PWD_SetKey(PWD_AES, "FuzzStandInPassPhrase!");
        PWD_SetKey(PWD_BLOWFISH, "FuzzKey");
        PWD_SetKey(PWD_OLDSTYLE, "FuzzStandInOldStyleKeyOf34Chars!!!");
        keyed = true;
    }
    std::string text((const char *)data, size);
    text = text.c_str();  // texts end at the first NUL
    for (int method : {(int)PWD_OLDSTYLE, 1, (int)PWD_BLOWFISH, (int)PWD_AES}) {
        PWD_Free(PWD_Decrypt(text.c_str(), method));
        // Decryption in place overwrites its argument, so each method gets a fresh writable copy
        // with its own terminating NUL.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        PWD_DecryptInPlace(buf.data(), method);
    }
    std::vector<uint8_t> out((size_t)base64DecodeLengthNeeded((int)text.size()) + 4);
    int n;
    base64Decode(text.c_str(), out.data(), &n);
    std::string a = text;
    base64Xor(&a[0], "AQID");
    return 0;
}

// Under the amplification oracle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ampBegin("pwdcipher_fuzz");
    ampPeer(size);
    runInput(data, size);
    ampEnd();
    return 0;
}
