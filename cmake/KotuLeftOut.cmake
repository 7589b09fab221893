# kotu_left_out_test(NAME WHY LABEL...): a test in the place of tests that
# this build was meant to have but could not build, for want of what WHY
# names. It skips, saying so, and fails where a run must not skip (KOTU_NO_SKIP,
# CI=true): a build's set of tests never shrinks unseen.
function(kotu_left_out_test name why)
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/left_out.sh "${why}")
  set_tests_properties(${name} PROPERTIES LABELS "${ARGN}" SKIP_RETURN_CODE 77)
endfunction()
