# Build settings that only change how fast the trees build, not what they build
# (README: Build time). Included from the top CMakeLists.txt before the subdirectories.

# lld links the many test executables in a fraction of GNU ld's time.
option(ND_LLD "Link with lld when the compiler can use it" ON)
if(ND_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ND_HAVE_LLD)
  if(ND_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The sanitizer trees need file and line in their reports, not variables and types: line
# tables only, which cuts compile and link time and object size. ND_FULL_DEBUG_INFO=ON
# for a sanitizer tree to be stepped through in a debugger.
option(ND_FULL_DEBUG_INFO "Full debug information in sanitizer builds" OFF)
if((ND_SANITIZE OR ND_TSAN OR ND_FUZZ) AND NOT ND_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-gline-tables-only\\2" CMAKE_${lang}_FLAGS_${config}
                           "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()
