# quorlen_check_model_setting(PREFIX SIZE DIGEST): stops configuring unless SIZE is empty or a
# decimal count below 2^64, and DIGEST empty or 64 lower-case hexadecimal digits. PREFIX names
# the two settings in the message.
function(quorlen_check_model_setting prefix size digest)
  string(LENGTH "${digest}" digest_length)
  if(NOT digest STREQUAL "" AND (NOT digest MATCHES "^[0-9a-f]+$" OR NOT digest_length EQUAL 64))
    message(FATAL_ERROR "${prefix}_SHA256 must be 64 lower-case hexadecimal digits")
  endif()
  if(size STREQUAL "")
    return()
  endif()
  if(NOT size MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${prefix}_SIZE must be a decimal byte count")
  endif()
  # Equal-length digit strings compare like their numbers.
  string(REGEX REPLACE "^0+([0-9])" "\\1" digits "${size}")
  string(LENGTH "${digits}" digits_length)
  if(digits_length GREATER 20 OR
     (digits_length EQUAL 20 AND digits STRGREATER "18446744073709551615"))
    message(FATAL_ERROR "${prefix}_SIZE must fit in 64 bits")
  endif()
endfunction()

# As a script: cmake -DPREFIX=... -DSIZE=... -DDIGEST=... -P QuorlenModelSetting.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quorlen_check_model_setting("${PREFIX}" "${SIZE}" "${DIGEST}")
endif()
