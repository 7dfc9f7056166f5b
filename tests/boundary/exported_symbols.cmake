# SPDX-License-Identifier: Apache-2.0
# Compares the dynamic symbols that the plug-in defines with the eleven
# entry points. Run as: cmake -DPLUGIN=<.so> -DNM=<nm> -P exported_symbols.cmake
set(expected
  tavek_tpm_ak_create
  tavek_tpm_available
  tavek_tpm_ek_certificate
  tavek_tpm_free
  tavek_tpm_plugin_abi_version
  tavek_tpm_quote
  tavek_tpm_seal
  tavek_tpm_signer_create
  tavek_tpm_signer_public
  tavek_tpm_signer_sign
  tavek_tpm_unseal)

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${PLUGIN}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}: ${errors}")
endif()

# posix format: "name type [value [size]]"; versioned names carry "@VER".
string(REPLACE "\n" ";" lines "${listing}")
set(defined)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ @]+)(@+[^ ]*)? [A-Za-z] ")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT defined)

if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(defined)
    list(REMOVE_ITEM missing ${defined})
  endif()
  message(FATAL_ERROR "exported symbols differ\n  unexpected: ${extra}\n  missing: ${missing}\n  all: ${defined}")
endif()
message(STATUS "exactly the eleven entry points are exported")
