// A fixed certificate and its key for the fuzz targets that need a TLS peer (its own, made
// once for the fuzzers; it proves nothing).
#pragma once

static const char kFuzzCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUDYP4Y3kvJtnJi3wVyMAJy1GrLEwwCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMZnV6ei5leGFtcGxlMCAXDTI2MTIxNzIzNDkzNloYDzIxMjYx\n"
    "MTIzMjM0OTM2WjAXMRUwEwYDVQQDDAxmdXp6LmV4YW1wbGUwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAAQtRZHMcE0jYfFQ1RO7R2fRNSna38e5bNcanOOzQDA7/ah4\n"
    "z500AmTL7gXy1XvYCn/Agzl8bnlbEL70fVV1nDG4o1MwUTAdBgNVHQ4EFgQUBlVY\n"
    "vRHj8aDzUKco+5/ODAVDCJIwHwYDVR0jBBgwFoAUBlVYvRHj8aDzUKco+5/ODAVD\n"
    "CJIwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAkzGT8F7nn1U7\n"
    "SG+UD1mJVL/0p0dhhxBlV0X4JymMJxACIBTTsqlwILUAtyePJJf6c499enq3zkd0\n"
    "g9hgFp5u91bN\n"
    "-----END CERTIFICATE-----\n"
    ;
static const char kFuzzKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzoQXp5j2BYHgIjT6\n"
    "U0aG+O4yGIz/8KPqlCN8G8COJb6hRANCAAQtRZHMcE0jYfFQ1RO7R2fRNSna38e5\n"
    "bNcanOOzQDA7/ah4z500AmTL7gXy1XvYCn/Agzl8bnlbEL70fVV1nDG4\n"
    "-----END PRIVATE KEY-----\n"
    ;
