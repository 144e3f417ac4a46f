# The cipher tests cross-check against OpenSSL's own AES and Blowfish.
find_package(OpenSSL REQUIRED)
target_link_libraries(${exe} PRIVATE OpenSSL::Crypto)
