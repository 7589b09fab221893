# KOTU_SANITIZE=address,undefined or thread instruments every target of the build.
if(KOTU_SANITIZE)
  set(_kotu_san_flags -fsanitize=${KOTU_SANITIZE} -fno-omit-frame-pointer -g)
  if(KOTU_SANITIZE MATCHES "undefined")
    list(APPEND _kotu_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_kotu_san_flags})
  add_link_options(-fsanitize=${KOTU_SANITIZE})
endif()
