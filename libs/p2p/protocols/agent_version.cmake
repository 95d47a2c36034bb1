# Writes the build identity header for identify's agent version. Run at every build (the
# header changes only when the identity does).
#   -DSRC=<source tree> -DOUT=<header> -DPACKAGE_PATH=<path> [-DRELEASE_VERSION=<v>]
if(RELEASE_VERSION)
  set(version "${RELEASE_VERSION}")
else()
  execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev)
    string(SUBSTRING "${rev}" 0 9 version)
    # A modified tree: changes to tracked files, and untracked files (a new source file
    # not yet added is part of what was built). Files the checkout ignores (build
    # directories, node_modules) do not count.
    execute_process(COMMAND git -C "${SRC}" status --porcelain
                    OUTPUT_VARIABLE st RESULT_VARIABLE rc2 ERROR_QUIET)
    if(NOT rc2 EQUAL 0 OR NOT st STREQUAL "")
      set(version "${version}-dirty")
    endif()
  else()
    set(version "(devel)")
  endif()
endif()
file(WRITE "${OUT}.tmp"
  "#pragma once\n// Generated at build time by agent_version.cmake.\n#include <string_view>\n"
  "namespace p2p {\n"
  "inline constexpr std::string_view kPackagePath = \"${PACKAGE_PATH}\";\n"
  "inline constexpr std::string_view kBuildVersion = \"${version}\";\n"
  "}  // namespace p2p\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
