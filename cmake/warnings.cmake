# Warnings every target of ours builds with.
add_library(pn_warnings INTERFACE)
target_compile_options(pn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
