# cmake -DOUT=<file.cpp> -DKEYS=<name>=<der>|<name>=<der>... -P embed_keys.cmake
# Turns DER SubjectPublicKeyInfo files into the updater's key arrays. The
# verifier hands exactly 550 bytes to the DER decoder, which is the size of a
# 4096-bit RSA key with the usual 65537 exponent; any other size is refused
# here rather than silently failing every signature check on the phone.
string(REPLACE "|" ";" _keys "${KEYS}")
set(_body "// Generated from the IMGUPDATER_KEY_* build settings; do not edit.\n#include \"common.h\"\n\n")
foreach(_k ${_keys})
  string(FIND "${_k}" "=" _eq)
  string(SUBSTRING "${_k}" 0 ${_eq} _name)
  math(EXPR _p "${_eq} + 1")
  string(SUBSTRING "${_k}" ${_p} -1 _file)
  file(SIZE "${_file}" _size)
  if(NOT _size EQUAL 550)
    message(FATAL_ERROR "${_file}: ${_size} bytes; a 4096-bit RSA SubjectPublicKeyInfo in DER has 550")
  endif()
  file(READ "${_file}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n\t" _bytes "${_bytes}")
  string(APPEND _body "const unsigned char ${_name}[KEST_SIGNKEY_LEN] = {\n\t${_bytes}\n};\n\n")
endforeach()
file(WRITE "${OUT}.tmp" "${_body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
