# cmake -DPUB=release.pub -DOUT=header -P release_header.cmake: the public
# key of the test release key pair as the variant programs' built-in key.
file(READ ${PUB} key)
string(STRIP "${key}" key)
if(NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "${PUB}: not a base64 key")
endif()
file(WRITE ${OUT} "// Generated from ${PUB}: the test release key.\n#define ORVIK_VARIANT_RELEASE_KEYS \"${key}\"\n")
