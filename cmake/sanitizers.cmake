if(PN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Every test process starts from one of these binaries: without position
  # independence the loader has millions of relocations fewer to apply, and a
  # start takes half the time.
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  include(CheckPIESupported)
  check_pie_supported()
endif()

# ThreadSanitizer, for tools/tsan (by hand; it cannot go with the others).
option(PN_TSAN "Build with ThreadSanitizer" OFF)
if(PN_TSAN)
  if(PN_SANITIZE)
    message(FATAL_ERROR "PN_TSAN and PN_SANITIZE cannot be on together")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
