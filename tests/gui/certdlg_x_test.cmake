# The test frees the certificates it reads with the TLS library itself.
find_package(OpenSSL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenSSL::Crypto)
