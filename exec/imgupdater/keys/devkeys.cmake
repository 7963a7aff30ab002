# imgupdater_devkey(<dir> <role>): makes <dir>/<role>.key.pem (private) and
# <dir>/<role>.pub.der (public, DER SubjectPublicKeyInfo) with the openssl
# command line, once per build tree. These keys exist for development and
# tests only; a signed product build names its real public keys in the
# IMGUPDATER_KEY_* settings instead.
find_program(OPENSSL_PROGRAM openssl REQUIRED)

function(imgupdater_devkey dir role)
  set(_key ${dir}/${role}.key.pem)
  set(_pub ${dir}/${role}.pub.der)
  if(EXISTS ${_key} AND EXISTS ${_pub})
    return()
  endif()
  file(MAKE_DIRECTORY ${dir})
  message(STATUS "imgupdater: generating development key '${role}' (RSA 4096)")
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out ${_key}.tmp
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "imgupdater: openssl genpkey failed for ${role}")
  endif()
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} pkey -in ${_key}.tmp -pubout -outform DER -out ${_pub}
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "imgupdater: openssl pkey failed for ${role}")
  endif()
  file(RENAME ${_key}.tmp ${_key})
endfunction()
