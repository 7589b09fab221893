# kotu_warnings(<target>): the project's warning set, PRIVATE to the target.
function(kotu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KOTU_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
