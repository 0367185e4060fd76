# Model files are verified with OpenSSL's SHA-256, which uses the processor's SHA instructions:
# several times faster than a portable implementation on files of hundreds of megabytes.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(talvenor_core PUBLIC OpenSSL::Crypto)
