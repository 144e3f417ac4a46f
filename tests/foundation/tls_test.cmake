# The test's own server and certificates use the TLS library directly.
find_package(OpenSSL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
