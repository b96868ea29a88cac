# Runs the two-stage correction tests and fails when their output holds a test
# key or token.
execute_process(COMMAND ${PROGRAM} --gtest_filter=${FILTER} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the correction tests failed (${rc})")
endif()
foreach(secret "tok-2stage-8c1f" "sk-own-77" "sk-secret-key-31" "sk-unused-5d")
  string(FIND "${out}${err}" "${secret}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "a test key or token was printed")
  endif()
endforeach()
