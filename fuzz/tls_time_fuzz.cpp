// Certificate time texts come from the peer's certificate: first byte picks
// the ASN.1 type, the rest is the time string.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "foundation/tlsload.h"
#include "fuzz/amplify.h"

static int runInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int type = data[0] & 1 ? TLSC_V_ASN1_GENERALIZEDTIME : TLSC_V_ASN1_UTCTIME;
    if (data[0] & 2)
        type = data[0];
    char buf[40];
    int ok = tlsFormatCertTime(type, data + 1, size - 1, buf, sizeof buf);
    if (!ok && buf[0])
        __builtin_trap();
    if (strnlen(buf, sizeof buf) >= sizeof buf)
        __builtin_trap();
    return 0;
}

// Under the amplification oracle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ampBegin("tls_time_fuzz");
    ampPeer(size);
    runInput(data, size);
    ampEnd();
    return 0;
}
