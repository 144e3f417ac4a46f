find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PRIVATE tvmxc_harness OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(${name} tvmxc)
